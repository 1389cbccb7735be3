// scene_test.cpp - the statically built scene and its whole run, against an
// independently computed reference. A test that steps the scene puts it back.
#include "sim/scene.h"
#include "testkit/cube_probe.h"
#include "testkit/fnv1a.h"
#include "tests/data/scene_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Copies the fields out in index order, so element i belongs to cubes[i] and matches row i of the
// reference.
std::vector<CubeFields> snapshot() {
    std::vector<CubeFields> fields;
    for (const Cube& c : cubes) {
        fields.push_back(CubeProbe::read(c));
    }
    return fields;
}

// FNV-1a over every field's 32-bit word, little-endian, cube by cube.
std::uint64_t digest(const Cube* scene, int count) {
    // One hash runs on through all the cubes, so the result depends on their order as well as on
    // their values.
    Fnv1a h;
    for (int i = 0; i < count; ++i) {
        const CubeFields f = CubeProbe::read(scene[i]);
        // The order of these words is part of the digest: it follows SceneRow, and swapping two
        // would change each result. Taking the bits rather than the values also tells 0.0 from
        // -0.0, which compare equal as floats.
        const std::uint32_t words[] = {floatBits(f.velocity.x),
                                       floatBits(f.velocity.y),
                                       floatBits(f.velocity.z),
                                       floatBits(f.position.x),
                                       floatBits(f.position.y),
                                       floatBits(f.position.z),
                                       floatBits(f.size),
                                       static_cast<std::uint32_t>(f.state),
                                       static_cast<std::uint32_t>(f.countdown),
                                       floatBits(f.angle)};
        for (std::uint32_t w : words) {
            // Shifting fixes the byte order whatever the host's is: 1.0f, with bits 0x3F800000, is
            // hashed as 00 00 80 3F.
            const unsigned char bytes[4] = {
                static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
            h.add(bytes, sizeof bytes);
        }
    }
    return h.get();
}

TEST(Scene, FirstCubeTakesTheFirstDraws) {
    // The first draw is 41, so the size is 41/32767 * 0.2 + 0.05; the eighth
    // is 29358, so the countdown is 358.
    const CubeFields first = CubeProbe::read(cubes[0]);
    EXPECT_FLOAT_EQ(first.size, 0.05025025f);
    // The countdown is the draw's remainder by 1000: 29358 % 1000 = 358.
    EXPECT_EQ(first.countdown, 358);
    EXPECT_EQ(first.state, Moving);
    EXPECT_EQ(first.angle, 0.0f);
}

TEST(Scene, MatchesTheReferenceFieldForField) {
    // Holds only for the scene as built, which is why a test that steps the cubes has to restore
    // them.
    const std::vector<CubeFields> scene = snapshot();
    for (int i = 0; i < CUBE_COUNT; ++i) {
        const SceneRow& r = START_SCENE[i];
        const CubeFields expected{
            {bitsFloat(r.velocity[0]), bitsFloat(r.velocity[1]), bitsFloat(r.velocity[2])},
            {bitsFloat(r.position[0]), bitsFloat(r.position[1]), bitsFloat(r.position[2])},
            bitsFloat(r.size),
            r.state,
            r.countdown,
            bitsFloat(r.angle)};
        EXPECT_EQ(scene[i], expected) << "cube " << i;
    }
}

TEST(Scene, StartsInsideTheBoxMovingOnEveryAxis) {
    for (int i = 0; i < CUBE_COUNT; ++i) {
        SCOPED_TRACE(::testing::Message() << "cube " << i);
        const CubeFields c = CubeProbe::read(cubes[i]);
        // A double, so that the limits derived from it below are not rounded to float again.
        const double s = c.size;
        EXPECT_GE(s, 0.05f);
        EXPECT_LE(s, 0.25f);
        for (float p : {c.position.x, c.position.y}) {
            EXPECT_GE(p, -0.9);
            // The position is the corner from which the cube extends by its size towards +x and
            // +y, so the far side is what limits it: with size 0.25, x and y may reach 0.65.
            EXPECT_LE(p, 0.9 - s);
        }
        // In depth the cube extends towards -z, so here the size tightens the lower limit instead:
        // with size 0.25, z lies between -0.65 and 0.
        EXPECT_GE(c.position.z, -(0.9 - s));
        EXPECT_LE(c.position.z, 0.0f);
        for (float v : {c.velocity.x, c.velocity.y, c.velocity.z}) {
            EXPECT_NE(v, 0.0f);
            // Each axis moves by at most a tenth of the edge, 0.02 for a size of 0.2. The small
            // factor leaves room for float rounding at the limit.
            EXPECT_LE(std::abs(v), s / 10 * (1 + 1e-6));
        }
        EXPECT_GE(c.countdown, 0);
        EXPECT_LE(c.countdown, 999);
    }
}

TEST(Scene, RunFollowsTheReferenceStepForStep) {
    // The real scene, stepped by the program's own function, and put back after.
    const std::vector<Cube> start(std::begin(cubes), std::end(cubes));
    // Counts on across the rows, whose step numbers are totals from the start and must not
    // decrease: rows for 100 and 250 steps would run 100 steps, then 150 more.
    int steps = 0;
    for (const DigestRow& row : DIGESTS) {
        for (; steps < row.steps; ++steps) {
            stepScene();
        }
        int visible = 0;
        for (const Cube& c : cubes) {
            visible += c.getState() != Gone;
        }
        // The checks in this loop are EXPECT, not ASSERT: a fatal one would return before the copy
        // below and leave the stepped cubes to later tests in the same process.
        EXPECT_EQ(digest(cubes, CUBE_COUNT), row.digest) << "after " << steps << " steps";
        // The last cube vanishes in step 1040, not before.
        EXPECT_EQ(visible, row.visible) << "after " << steps << " steps";
    }
    std::copy(start.begin(), start.end(), cubes);
}

} // namespace
