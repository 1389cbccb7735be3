// idle.h - the animation step
#pragma once

// Advances every cube by one step, in index order, then draws and presents the
// frame at once. Registered as the window's idle callback.
void idle();
