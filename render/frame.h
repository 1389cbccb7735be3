// frame.h - the GL-only drawing: the start-up state, the view and one frame
#pragma once

// The GL state that follows the window's creation, on the current context:
// the depth test. The window sets it once after creating its context; the
// capture and the frame-rate baseline set the same, so that they draw as the
// window does.
void applyStartupState();

class Cube;

// Draws the scene into the current GL framebuffer and presents nothing:
// clears colour and depth, sets up the perspective view in the model-view
// matrix, and draws every cube in index order. Reads the scene, never changes
// it. Needs GL alone.
void drawFrame();
// The same of `scene`, CUBE_COUNT cubes that hold a state of the scene (a
// copy of it, made while it was at the step to draw).
void drawFrameOf(Cube* scene);

// The perspective view that drawFrame sets up after clearing, in the
// model-view matrix; for programs that draw the demo's view without its cubes.
void setView();
