// sampled_frames.h - the capture's own frames, every so many, for the coders' benchmarks
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace bench {

// Every `every`th frame of the whole animation, `side` x `side` pixels.
struct Sample {
    int side = 640;
    int every = 1;
};

// Reads "[SIZE [EVERY]]" from the command line (SIZE defaults to 640, EVERY
// to `defaultEvery`; each a whole number from 1 to 65535): false, with the
// usage printed, where it is not that.
bool readSample(int argc, char** argv, const char* program, int defaultEvery, Sample& sample);

// Draws the sample's frames in order with the capture's GL context and hands
// each to `take` as the capture reads it back (RGBA). Returns the frames
// drawn, or -1 with the reason printed where no context could be made.
long drawSample(const char* program, const Sample& sample,
                const std::function<void(const std::vector<std::uint8_t>& rgba)>& take);

// The line before a benchmark's table: what was drawn.
void printSample(const Sample& sample, long frames);

} // namespace bench
