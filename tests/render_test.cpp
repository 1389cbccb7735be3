// render_test.cpp - the drawing and the animation step, against recorded GL calls
#include "app/idle.h"
#include "app/keyboard.h"
#include "render/display.h"
#include "render/frame.h"
#include "sim/scene.h"
#include "testkit/cube_probe.h"
#include "testkit/exit_guard.h"
#include "testkit/fake_gl.h"
#include "testkit/named_case.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using fake_gl::Call;
using fake_gl::Fn;
using Stream = std::vector<Call>;

Call call(Fn fn, double a = 0, double b = 0, double c = 0, double d = 0, double e = 0,
          double f = 0) {
    return Call{fn, {a, b, c, d, e, f}};
}

// What one cube emits.
Stream drawn(Cube& c) {
    fake_gl::reset();
    c.draw();
    return fake_gl::calls();
}

// The first and last calls of every frame, around the cubes.
const Stream FRAME_START = {
    call(Fn::Clear, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT),
    call(Fn::LoadIdentity),
    call(Fn::Frustum, -1, 1, -1, 1, 3, 6),
    call(Fn::Translatef, 0, 0, -4),
    call(Fn::PolygonMode, GL_FRONT_AND_BACK, GL_FILL),
};
const Call FRAME_END = call(Fn::SwapBuffers);

// Restores every cube of the scene after a test that changes them.
class SceneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const Cube& c : cubes) {
            saved.push_back(CubeProbe::read(c));
        }
    }
    void TearDown() override {
        for (int i = 0; i < CUBE_COUNT; ++i) {
            CubeProbe::write(cubes[i], saved[i]);
        }
    }
    std::vector<CubeFields> saved;
};

// A cube with anchor (0.25, -0.5, -0.125) and edge 0.25: every corner is an
// exact binary fraction, so the expected vertices are written out by hand.
CubeFields testCube(std::int32_t state, float angle) {
    return CubeFields{{0.01f, 0.02f, 0.03f}, {0.25f, -0.5f, -0.125f}, 0.25f, state, 7, angle};
}

struct Rgb {
    double r, g, b;
};

struct FaceRow {
    Rgb normal;
    Rgb dark;
    double vertices[4][3];
};

// x in {0.25, 0.5}, y in {-0.5, -0.25}, z in {-0.125, -0.375}.
const FaceRow FACE_ROWS[6] = {
    // front, at z
    {{0.2f, 0.7f, 0.6f},
     {0.2f, 0.3f, 0.3f},
     {{0.25, -0.5, -0.125}, {0.5, -0.5, -0.125}, {0.5, -0.25, -0.125}, {0.25, -0.25, -0.125}}},
    // back, at z - s
    {{1, 1, 1},
     {0.5, 0.5, 0.5},
     {{0.25, -0.5, -0.375}, {0.5, -0.5, -0.375}, {0.5, -0.25, -0.375}, {0.25, -0.25, -0.375}}},
    // top, at y + s
    {{0, 1, 1},
     {0, 0.5, 0.5},
     {{0.25, -0.25, -0.125}, {0.5, -0.25, -0.125}, {0.5, -0.25, -0.375}, {0.25, -0.25, -0.375}}},
    // bottom, at y
    {{0, 1, 1},
     {0, 0.5, 0.5},
     {{0.25, -0.5, -0.125}, {0.5, -0.5, -0.125}, {0.5, -0.5, -0.375}, {0.25, -0.5, -0.375}}},
    // left, at x
    {{1, 0.5, 0},
     {0.5, 0.25, 0},
     {{0.25, -0.5, -0.125}, {0.25, -0.25, -0.125}, {0.25, -0.25, -0.375}, {0.25, -0.5, -0.375}}},
    // right, at x + s
    {{0.5f, 0.7f, 0.3f},
     {0.25, 0.4f, 0.15f},
     {{0.5, -0.5, -0.125}, {0.5, -0.25, -0.125}, {0.5, -0.25, -0.375}, {0.5, -0.5, -0.375}}},
};

struct DrawCase : testkit::NamedCase {
    std::int32_t state;
    float angle;
    bool dark;
};

const DrawCase DRAW_CASES[] = {
    {"moving", Moving, 0.0f, false},
    {"spinning", Spinning, 27.0f, true},
    {"unknown_state", 5, 0.0f, false}, // not darkened
};

class CubeDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(CubeDraw, EmitsTheTurnThenSixFlatQuads) {
    const DrawCase& dc = GetParam();
    Cube c;
    CubeProbe::write(c, testCube(dc.state, dc.angle));

    // The pivot is the front face's centre, (0.375, -0.375, -0.125).
    Stream expected = {
        call(Fn::PushMatrix),
        call(Fn::Translatef, 0.375, -0.375, -0.125),
        call(Fn::Rotatef, dc.angle, 0, 1, 1),
        call(Fn::Translatef, -0.375, 0.375, 0.125),
        call(Fn::Begin, GL_QUADS),
    };
    for (const FaceRow& face : FACE_ROWS) {
        expected.push_back(call(Fn::Color3f, face.normal.r, face.normal.g, face.normal.b));
        if (dc.dark) {
            expected.push_back(call(Fn::Color3f, face.dark.r, face.dark.g, face.dark.b));
        }
        for (const auto& v : face.vertices) {
            expected.push_back(call(Fn::Vertex3f, v[0], v[1], v[2]));
        }
    }
    expected.push_back(call(Fn::End));
    expected.push_back(call(Fn::PopMatrix));

    const CubeFields before = CubeProbe::read(c);
    EXPECT_EQ(drawn(c), expected);
    EXPECT_EQ(CubeProbe::read(c), before);
}

INSTANTIATE_TEST_SUITE_P(States, CubeDraw, ::testing::ValuesIn(DRAW_CASES), testkit::caseName);

TEST(CubeDrawGone, EmitsNothingAtAll) {
    Cube c;
    CubeProbe::write(c, testCube(Gone, 54.0f));
    EXPECT_TRUE(drawn(c).empty());
}

// Column-vector 4x4 transforms, as OpenGL multiplies them onto the matrix.
using Mat = std::array<double, 16>; // column-major

Mat multiply(const Mat& a, const Mat& b) {
    Mat m{};
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            for (int k = 0; k < 4; ++k) {
                m[col * 4 + row] += a[k * 4 + row] * b[col * 4 + k];
            }
        }
    }
    return m;
}

Mat matrixOf(const Call& c) {
    const auto& a = c.args;
    if (c.fn == Fn::Translatef) {
        return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, a[0], a[1], a[2], 1};
    }
    // glRotatef: angle in degrees about the normalised axis.
    const double len = std::sqrt(a[1] * a[1] + a[2] * a[2] + a[3] * a[3]);
    const double x = a[1] / len, y = a[2] / len, z = a[3] / len;
    const double r = a[0] * M_PI / 180, cs = std::cos(r), sn = std::sin(r), t = 1 - cs;
    return {x * x * t + cs,
            y * x * t + z * sn,
            x * z * t - y * sn,
            0,
            x * y * t - z * sn,
            y * y * t + cs,
            y * z * t + x * sn,
            0,
            x * z * t + y * sn,
            y * z * t - x * sn,
            z * z * t + cs,
            0,
            0,
            0,
            0,
            1};
}

std::array<double, 3> apply(const Mat& m, double x, double y, double z) {
    return {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
            m[2] * x + m[6] * y + m[10] * z + m[14]};
}

TEST(CubeDrawTurn, KeepsTheFrontFaceCentreInPlace) {
    Cube c;
    CubeProbe::write(c, testCube(Spinning, 27.0f));
    const Stream s = drawn(c);
    ASSERT_GE(s.size(), 4u);
    ASSERT_EQ(s[2].fn, Fn::Rotatef);
    EXPECT_EQ(s[2].args[0], 27.0);
    const Mat turn = multiply(multiply(matrixOf(s[1]), matrixOf(s[2])), matrixOf(s[3]));

    const auto centre = apply(turn, 0.375, -0.375, -0.125);
    EXPECT_NEAR(centre[0], 0.375, 1e-7);
    EXPECT_NEAR(centre[1], -0.375, 1e-7);
    EXPECT_NEAR(centre[2], -0.125, 1e-7);

    // A corner does move: by 27 degrees about the axis through the centre.
    const auto corner = apply(turn, 0.25, -0.5, -0.125);
    const double moved = std::hypot(corner[0] - 0.25, corner[1] + 0.5, corner[2] + 0.125);
    const double radius = std::hypot(0.125, 0.125 / std::sqrt(2.0)); // distance to the axis
    EXPECT_NEAR(moved, 2 * radius * std::sin(27 * M_PI / 360), 1e-6);
}

TEST_F(SceneTest, FrameDrawsEveryCubeInIndexOrder) {
    Stream expected = FRAME_START;
    for (Cube& c : cubes) {
        const Stream one = drawn(c);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    expected.push_back(FRAME_END);

    fake_gl::reset();
    display();
    EXPECT_EQ(fake_gl::calls(), expected);
}

TEST_F(SceneTest, FrameOfGoneCubesIsClearViewAndSwapOnly) {
    for (Cube& c : cubes) {
        c.setState(Gone);
    }
    Stream expected = FRAME_START;
    expected.push_back(FRAME_END);

    fake_gl::reset();
    display();
    EXPECT_EQ(fake_gl::calls(), expected);
}

TEST_F(SceneTest, RepeatedFrameIsIdenticalAndChangesNoCube) {
    // A mixture of states, as in mid-animation.
    cubes[3].setState(Spinning);
    cubes[3].update();
    cubes[4].setState(Gone);

    fake_gl::reset();
    display();
    // A copy: the next reset clears what calls() refers to.
    const Stream first = fake_gl::calls(); // NOLINT(performance-unnecessary-copy-initialization)
    fake_gl::reset();
    display();
    EXPECT_EQ(fake_gl::calls(), first);
    EXPECT_EQ(first.size(), FRAME_START.size() + std::size_t(99) * (5 + 6 * 5 + 2) + 6 + 1);
    for (int i = 5; i < CUBE_COUNT; ++i) {
        EXPECT_EQ(CubeProbe::read(cubes[i]), saved[i]) << "cube " << i;
    }
}

TEST_F(SceneTest, IdleStepsEveryCubeOnceThenPresentsOneFrame) {
    std::vector<Cube> stepped(std::begin(cubes), std::end(cubes));
    for (Cube& c : stepped) {
        c.update();
    }

    fake_gl::reset();
    idle();
    // A copy, as above.
    const Stream frame = fake_gl::calls(); // NOLINT(performance-unnecessary-copy-initialization)

    for (int i = 0; i < CUBE_COUNT; ++i) {
        EXPECT_EQ(CubeProbe::read(cubes[i]), CubeProbe::read(stepped[i])) << "cube " << i;
    }
    // One frame, of the stepped scene, ending on its swap.
    fake_gl::reset();
    display();
    EXPECT_EQ(frame, fake_gl::calls());
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.back(), FRAME_END);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), FRAME_END), 1);
}

// The keys, with the scene saved and restored around each test.
class Keyboard : public SceneTest {};

// Through exit, so that the exit hooks run: one of the child's own says so.
TEST_F(Keyboard, EscapeEndsTheProcessWithStatusZero) {
    EXPECT_EXIT(
        {
            testkit::allowExit();
            std::atexit([] { std::fputs("exit hooks ran\n", stderr); });
            keyboard(27, 320, 320);
        },
        ::testing::ExitedWithCode(0), "exit hooks ran");
}

// Any other key: the process goes on (exit would fail the run), nothing is
// drawn, and the scene is as it was.
TEST_F(Keyboard, EveryOtherKeyIsIgnored) {
    for (int key = 0; key < 256; ++key) {
        if (key == 27) {
            continue;
        }
        fake_gl::reset();
        keyboard(static_cast<unsigned char>(key), 10, 20);
        EXPECT_EQ(fake_gl::callCount(), 0) << "key " << key;
        for (int i = 0; i < CUBE_COUNT; ++i) {
            ASSERT_EQ(CubeProbe::read(cubes[i]), saved[i]) << "key " << key << ", cube " << i;
        }
    }
}

} // namespace
