// sampled_frames.cpp - the capture's own frames, every so many, for the coders' benchmarks
#include "bench/sampled_frames.h"

#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "render/frame.h"
#include "sim/scene.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

bool readSample(int argc, char** argv, const char* program, int defaultEvery, Sample& sample) {
    // A whole number from 1 to 65535, or 0.
    const auto number = [](const char* text) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        // The test of *text turns away an empty argument, for which strtol also leaves end at the
        // terminator. "12x" stops at the x, and a number too big for long comes back as LONG_MAX
        // or LONG_MIN, so both give 0, which the check below refuses.
        return *text && *end == '\0' && n >= 1 && n <= 65535 ? int(n) : 0;
    };
    sample.side = argc > 1 ? number(argv[1]) : 640;
    sample.every = argc > 2 ? number(argv[2]) : defaultEvery;
    if (argc > 3 || sample.side < 1 || sample.every < 1) {
        std::fprintf(stderr, "usage: %s [SIZE [EVERY]]\n", program);
        return false;
    }
    return true;
}

long drawSample(const char* program, const Sample& sample,
                const std::function<void(const std::vector<std::uint8_t>& rgba)>& take) {
    capture::OffscreenGl gl;
    std::string error;
    if (!gl.create(error) || !gl.setSize(sample.side, sample.side, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return -1;
    }
    // One buffer serves all the frames, so `take` must copy whatever it wants to keep. The sides
    // are widened before multiplying, since 65535 x 65535 exceeds a 32-bit int.
    std::vector<std::uint8_t> frame(std::size_t(sample.side) * std::size_t(sample.side) *
                                    capture::FRAME_PIXEL_BYTES);
    long frames = 0;
    // Step 0 is the scene as found, before any stepping: with every = 4, steps 0, 4, 8 and so on
    // are drawn. The scene is global and not put back afterwards.
    for (long step = 0; step <= capture::LAST_SCENE_STEP; ++step) {
        if (step % sample.every == 0) {
            drawFrame();
            gl.read(frame.data());
            ++frames;
            take(frame);
        }
        // Steps that are not drawn must still be run, as each moves the cubes on from where the
        // last left them.
        stepScene();
    }
    return frames;
}

void printSample(const Sample& sample, long frames) {
    std::printf("%ld frames of %dx%d (every %dth of the animation), one thread\n", frames,
                sample.side, sample.side, sample.every);
}

} // namespace bench
