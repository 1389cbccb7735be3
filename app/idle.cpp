// idle.cpp - the animation step
#include "idle.h"

#include "display.h"
#include "scene.h"

void idle() {
    for (int i = 0; i < CUBE_COUNT; ++i) {
        cubes[i].update();
    }
    // Drawn here rather than through a redisplay request, so that every step
    // is presented exactly once.
    display();
}
