// cube_probe.h - test access to every field of a Cube, compared bit for bit
#pragma once

#include "sim/cube.h"
#include "testkit/float_bits.h"

#include <cstdint>
#include <cstring>
#include <ostream>

// A Cube's fields, in declaration order.
struct CubeFields {
    Vec3 velocity;
    Vec3 position;
    float size;
    std::int32_t state;
    std::int32_t countdown;
    float angle;
};
static_assert(sizeof(CubeFields) == std::size_t(10) * 4,
              "compared with memcmp: must have no padding");

struct CubeProbe {
    static CubeFields read(const Cube& c) {
        return {c.velocity, c.position, c.size, c.state, c.countdown, c.angle};
    }
    static void write(Cube& c, const CubeFields& f) {
        c.velocity = f.velocity;
        c.position = f.position;
        c.size = f.size;
        c.state = f.state;
        c.countdown = f.countdown;
        c.angle = f.angle;
    }
};

// Bit-exact equality: -0 and +0 differ, as they do in a frame.
inline bool operator==(const CubeFields& a, const CubeFields& b) {
    // The object representation is the point: floats compared as bits.
    return std::memcmp(&a, &b, sizeof a) == 0; // NOLINT(bugprone-suspicious-memory-comparison)
}

inline std::ostream& operator<<(std::ostream& os, const CubeFields& f) {
    return os << "{v(" << f.velocity.x << ", " << f.velocity.y << ", " << f.velocity.z << ") p("
              << f.position.x << ", " << f.position.y << ", " << f.position.z << ") size " << f.size
              << " state " << f.state << " countdown " << f.countdown << " angle " << f.angle
              << "}";
}
