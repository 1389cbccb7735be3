// display.cpp - the window's display routine: a frame, then the buffer swap
#include "display.h"

#include <GL/glut.h>

void display() {
    drawFrame();
    glutSwapBuffers();
}
