// keyboard.h - the window's keyboard callback
#pragma once

// Escape (27) ends the process with status 0 through exit, so the exit hooks
// run; every other key is ignored. The pointer position is unused.
void keyboard(unsigned char key, int x, int y);
