// idle.cpp - the animation step
#include "app/idle.h"

#include "render/display.h"
#include "sim/scene.h"

void idle() {
    stepScene();
    // Drawn here rather than through a redisplay request, so that every step
    // is presented exactly once.
    display();
}
