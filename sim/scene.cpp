// scene.cpp - the program-wide array of cubes
#include "scene.h"

Cube cubes[CUBE_COUNT];
