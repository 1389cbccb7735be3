// cube_test.cpp - one cube's step: travel, rebound and life cycle
#include "sim/cube.h"
#include "testkit/cube_probe.h"
#include "testkit/named_case.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

float& axisOf(Vec3& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// A Moving cube, far from every wall and standing still, with a long countdown.
CubeFields restingCube(float size) {
    return CubeFields{{0, 0, 0}, {0, 0, 0}, size, Moving, 500, 0.0f};
}

Cube makeCube(const CubeFields& f) {
    Cube c;
    CubeProbe::write(c, f);
    return c;
}

struct WallCase : testkit::NamedCase {
    float size;
    float coordinate;
    float velocity;
    float expectedCoordinate;
    float expectedVelocity;
    bool exact; // expected values are exact binary fractions
};

// Expected values worked by hand from the reflection rules.
const WallCase WALL_CASES[] = {
    {"upper_worked_example", 0.1f, 0.88f, 0.03f, 0.89f, -0.03f, false},
    {"lower_worked_example", 0.1f, -0.99f, -0.02f, -0.99f, 0.02f, false},
    {"upper_overshoot_kept", 0.25f, 0.5f, 0.375f, 0.625f, -0.375f, true},
    {"lower_overshoot_kept", 0.25f, -0.75f, -0.5f, -0.75f, 0.5f, true},
    {"lands_on_upper_wall", 0.25f, 0.5f, 0.25f, 0.75f, 0.25f, true},
    {"lands_on_lower_wall", 0.25f, -0.5f, -0.5f, -1.0f, -0.5f, true},
    {"free_flight_up", 0.25f, 0.5f, 0.125f, 0.625f, 0.125f, true},
    {"free_flight_down", 0.25f, -0.5f, -0.25f, -0.75f, -0.25f, true},
    // 3.5 passes the upper wall and reflects to -2, past the lower wall, which
    // then folds it to 0: the upper wall is checked first.
    {"upper_then_lower", 0.25f, 0.5f, 3.0f, 0.0f, 3.0f, true},
};

class WallRebound : public ::testing::TestWithParam<std::tuple<WallCase, int>> {};

TEST_P(WallRebound, MovesAndReflectsOneAxis) {
    const auto& [wc, axis] = GetParam();
    CubeFields f = restingCube(wc.size);
    axisOf(f.position, axis) = wc.coordinate;
    axisOf(f.velocity, axis) = wc.velocity;
    Cube c = makeCube(f);

    c.update();

    CubeFields after = CubeProbe::read(c);
    const float coordinate = axisOf(after.position, axis);
    const float velocity = axisOf(after.velocity, axis);
    if (wc.exact) {
        EXPECT_EQ(coordinate, wc.expectedCoordinate);
        EXPECT_EQ(velocity, wc.expectedVelocity);
    } else {
        EXPECT_FLOAT_EQ(coordinate, wc.expectedCoordinate);
        EXPECT_FLOAT_EQ(velocity, wc.expectedVelocity);
    }
    // The other two axes stay at rest.
    for (int other = 0; other < 3; ++other) {
        if (other != axis) {
            EXPECT_EQ(axisOf(after.position, other), 0.0f);
            EXPECT_EQ(axisOf(after.velocity, other), 0.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllAxes, WallRebound,
                         ::testing::Combine(::testing::ValuesIn(WALL_CASES),
                                            ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    "xyz"[std::get<1>(info.param)];
                         });

TEST(WallRebound, AxesAreIndependent) {
    // x passes the upper wall, z the lower one, y flies freely.
    Cube c = makeCube({{0.25f, 0.125f, -0.5f}, {0.625f, 0.0f, -0.75f}, 0.25f, Moving, 500, 0.0f});
    c.update();
    const CubeFields after = CubeProbe::read(c);
    EXPECT_EQ(after.position.x, 0.625f); // 0.875 folded about 0.75
    EXPECT_EQ(after.velocity.x, -0.25f);
    EXPECT_EQ(after.position.y, 0.125f);
    EXPECT_EQ(after.velocity.y, 0.125f);
    EXPECT_EQ(after.position.z, -0.75f); // -1.25 folded about -1
    EXPECT_EQ(after.velocity.z, 0.5f);
}

struct LifeCase {
    int startCountdown;
    int switchStep; // the step at whose end the cube is Spinning
    int goneStep;   // the step at whose end the cube is Gone
    float endAngle; // degrees
};

// A cube with countdown N >= 1 moves in steps 1..N and spins in N+1..N+41; a
// countdown of 0 switches in step 1 and spins for 40 steps only.
const LifeCase LIFE_CASES[] = {
    {0, 1, 41, 40 * 27.0f},      {1, 1, 42, 41 * 27.0f},       {2, 2, 43, 41 * 27.0f},
    {358, 358, 399, 41 * 27.0f}, {999, 999, 1040, 41 * 27.0f},
};

void PrintTo(const LifeCase& lc, std::ostream* os) {
    *os << "countdown " << lc.startCountdown;
}

class LifeCycle : public ::testing::TestWithParam<LifeCase> {};

TEST_P(LifeCycle, MovesThenSpinsThenVanishes) {
    const LifeCase& lc = GetParam();
    const float v = 1.0f / 1024; // slow enough never to reach a wall
    Cube c = makeCube({{v, v, -v}, {-0.5f, -0.5f, 0.0f}, 0.125f, Moving, lc.startCountdown, 0.0f});

    for (int step = 1; step <= lc.goneStep + 5; ++step) {
        const CubeFields before = CubeProbe::read(c);
        c.update();
        const CubeFields after = CubeProbe::read(c);
        SCOPED_TRACE(::testing::Message() << "step " << step);

        if (before.state == Gone) {
            ASSERT_EQ(after, before);
            continue;
        }
        ASSERT_EQ(after.countdown, before.countdown - 1);
        const int expectedState = step < lc.switchStep ? Moving
                                  : step < lc.goneStep ? Spinning
                                                       : Gone;
        ASSERT_EQ(after.state, expectedState);
        if (step <= lc.switchStep) {
            // Moving, including the switching step: it travels and does not turn.
            EXPECT_EQ(after.position.x, before.position.x + v);
            EXPECT_EQ(after.position.z, before.position.z - v);
            EXPECT_EQ(after.angle, 0.0f);
        } else {
            // Spinning: stands still and turns.
            EXPECT_EQ(after.position.x, before.position.x);
            EXPECT_EQ(after.velocity.x, before.velocity.x);
            EXPECT_EQ(after.angle, before.angle + 27.0f);
        }
    }
    EXPECT_EQ(CubeProbe::read(c).angle, lc.endAngle);
}

INSTANTIATE_TEST_SUITE_P(Countdowns, LifeCycle, ::testing::ValuesIn(LIFE_CASES),
                         [](const auto& info) {
                             return "countdown_" + std::to_string(info.param.startCountdown);
                         });

class FinalStates : public ::testing::TestWithParam<int> {};

TEST_P(FinalStates, UpdateChangesNoField) {
    const CubeFields f{{0.5f, -0.5f, 0.5f}, {0.7f, -0.99f, 0.0f}, 0.25f, GetParam(), -3, 54.0f};
    Cube c = makeCube(f);
    c.update();
    EXPECT_EQ(CubeProbe::read(c), f);
}

// Gone, and values outside the three states.
INSTANTIATE_TEST_SUITE_P(GoneAndUnknown, FinalStates, ::testing::Values(2, 3, -1, 1000));

} // namespace
