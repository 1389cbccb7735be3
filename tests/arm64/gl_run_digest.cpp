// gl_run_digest.cpp - the GL and GLUT calls of the whole animation, through the
// recording fake, as one digest: equal on every architecture that computes the
// same floats
//
//   gl_run_digest     prints "frames F calls C digest D"
#include "app/idle.h"
#include "render/display.h"
#include "render/frame.h"
#include "sim/scene.h"
#include "testkit/fake_gl.h"
#include "testkit/fnv1a.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The frames a run shows: the first, then one after each step to the first
// all-black one.
constexpr int FRAMES = 1041;

void addCalls(Fnv1a& digest, long& count) {
    for (const fake_gl::Call& c : fake_gl::calls()) {
        digest.addValue(static_cast<int>(c.fn));
        for (double a : c.args) {
            std::uint64_t bits;
            std::memcpy(&bits, &a, sizeof bits);
            digest.addValue(bits);
        }
        ++count;
    }
    fake_gl::reset();
}

} // namespace

int main() {
    Fnv1a digest;
    long count = 0;
    applyStartupState();
    display();
    addCalls(digest, count);
    for (int frame = 1; frame < FRAMES; ++frame) {
        idle();
        addCalls(digest, count);
    }
    std::printf("frames %d calls %ld digest %016" PRIx64 "\n", FRAMES, count, digest.get());
    return 0;
}
