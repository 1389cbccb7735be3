// scene_reference.h - the scene and its run as computed by the independent
// Python model in tests/data/make_scene_reference.py
#pragma once

#include <cstdint>

// A starting cube's fields: floats as their IEEE bits.
struct SceneRow {
    std::uint32_t velocity[3];
    std::uint32_t position[3];
    std::uint32_t size;
    std::int32_t state;
    std::int32_t countdown;
    std::uint32_t angle;
};

struct DigestRow {
    int steps;
    std::uint64_t digest; // FNV-1a over every field's 32-bit word, little-endian
    int visible;          // cubes not Gone
};

struct VisibleRow {
    int step;
    int cubes;
};

#include "tests/data/scene_reference.inc"
#include "tests/data/visible_reference.inc"
