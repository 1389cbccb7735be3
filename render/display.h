// display.h - draws one frame of the scene, and presents it
#pragma once

// Draws the scene into the current GL framebuffer and presents nothing:
// clears colour and depth, sets up the perspective view in the model-view
// matrix, and draws every cube in index order. Reads the scene, never changes
// it. Needs GL alone.
void drawFrame();

// The perspective view that drawFrame sets up after clearing, in the
// model-view matrix; for programs that draw the demo's view without its cubes.
void setView();

// drawFrame, then the buffer swap: the window's display routine.
void display();
