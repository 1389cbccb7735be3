// scene.h - the program-wide array of cubes, and one step of all of them
#pragma once

#include "sim/cube.h"

constexpr int CUBE_COUNT = 100;

// Built during static initialisation, element 0 first, so cube i takes draws
// 8i + 1 to 8i + 8 of the random source; destroyed at exit, element 99 first.
extern Cube cubes[CUBE_COUNT];

// One animation step of the whole scene: update on cubes 0 to 99, in that
// order. Allocates nothing.
void stepScene();
