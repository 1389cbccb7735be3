// display.h - draws and presents one frame of the scene
#pragma once

// Clears the window, sets up the perspective view, draws every cube in index
// order and swaps the buffers. Reads the scene, never changes it.
void display();
