// scene_bench.cpp - cost of the animation step and of emitting a frame
//
// The frame benchmarks draw into the tests' GL fake with recording off, so
// they measure the program's own work per frame, not the GL driver's.
#include "display.h"
#include "fake_gl.h"
#include "scene.h"

#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int RUN_STEPS = 1100; // past the last cube's end

// The whole animation of a copy of the scene; one item is one step of all cubes.
void BM_WholeRun(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Cube> scene(std::begin(cubes), std::end(cubes));
        for (int step = 0; step < RUN_STEPS; ++step) {
            for (Cube& c : scene) {
                c.update();
            }
        }
        benchmark::DoNotOptimize(scene.data());
    }
    state.SetItemsProcessed(state.iterations() * RUN_STEPS);
}
BENCHMARK(BM_WholeRun);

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
