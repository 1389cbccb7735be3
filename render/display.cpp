// display.cpp - the window's display routine: a frame, then the buffer swap
#include "render/display.h"
#include "render/frame.h"

#include <GL/glut.h>

void display() {
    drawFrame();
    glutSwapBuffers();
}
