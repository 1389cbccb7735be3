// idle.cpp - the animation step
#include "idle.h"

#include "display.h"
#include "scene.h"

void idle() {
    stepScene();
    // Drawn here rather than through a redisplay request, so that every step
    // is presented exactly once.
    display();
}
