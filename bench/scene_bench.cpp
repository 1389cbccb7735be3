// scene_bench.cpp - cost of the animation step and of emitting a frame
//
// The frame benchmarks draw into the tests' GL fake with recording off, so
// they measure the program's own work per frame, not the GL driver's.
#include "render/display.h"
#include "render/frame.h"
#include "sim/scene.h"
#include "testkit/fake_gl.h"

#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int RUN_STEPS = 1100;  // past the last cube's end
constexpr int MOVING_STEPS = 20; // the first cube stops in step 21

// Each iteration runs steps 1 to `steps` of the scene itself, then puts the
// starting scene back (a copy of 100 cubes, a few per cent of the time). One
// item is one step of all cubes.
void runSteps(benchmark::State& state, int steps) {
    const std::vector<Cube> start(std::begin(cubes), std::end(cubes));
    for (auto _ : state) {
        for (int step = 0; step < steps; ++step) {
            stepScene();
        }
        benchmark::DoNotOptimize(cubes);
        std::copy(start.begin(), start.end(), cubes);
    }
    state.SetItemsProcessed(state.iterations() * steps);
    state.counters["ns_per_cube"] =
        benchmark::Counter(double(state.iterations()) * steps * CUBE_COUNT,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole animation, most of it with few cubes left.
void BM_WholeRun(benchmark::State& state) {
    runSteps(state, RUN_STEPS);
}
BENCHMARK(BM_WholeRun);

// The worst case of one step: every cube moving.
void BM_StepAllMoving(benchmark::State& state) {
    runSteps(state, MOVING_STEPS);
}
BENCHMARK(BM_StepAllMoving);

// One frame of the starting scene: a hundred cubes of six quads each.
void BM_Frame(benchmark::State& state) {
    fake_gl::setRecording(false);
    for (auto _ : state) {
        fake_gl::reset();
        display();
        benchmark::DoNotOptimize(fake_gl::callCount());
    }
    state.SetItemsProcessed(state.iterations() * CUBE_COUNT);
}
BENCHMARK(BM_Frame);

// Baseline for BM_Frame: the same calls into the fake, with nothing computed.
void BM_FrameCallsOnly(benchmark::State& state) {
    fake_gl::setRecording(false);
    for (auto _ : state) {
        fake_gl::reset();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glLoadIdentity();
        glFrustum(-1, 1, -1, 1, 3, 6);
        glTranslatef(0, 0, -4);
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        for (int i = 0; i < CUBE_COUNT; ++i) {
            glPushMatrix();
            glTranslatef(0, 0, 0);
            glRotatef(0, 0, 1, 1);
            glTranslatef(0, 0, 0);
            glBegin(GL_QUADS);
            for (int face = 0; face < 6; ++face) {
                glColor3f(1, 1, 1);
                for (int v = 0; v < 4; ++v) {
                    glVertex3f(0, 0, 0);
                }
            }
            glEnd();
            glPopMatrix();
        }
        benchmark::DoNotOptimize(fake_gl::callCount());
    }
    state.SetItemsProcessed(state.iterations() * CUBE_COUNT);
}
BENCHMARK(BM_FrameCallsOnly);

} // namespace

BENCHMARK_MAIN();
