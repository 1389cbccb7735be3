// display.h - the window's display routine: one frame, then the buffer swap
#pragma once

// drawFrame, then glutSwapBuffers: the one routine of the drawing that calls
// the window library.
void display();
