// scene.cpp - the program-wide array of cubes, and one step of all of them
#include "sim/scene.h"

Cube cubes[CUBE_COUNT];

void stepScene() {
    for (Cube& c : cubes) {
        c.update();
    }
}
