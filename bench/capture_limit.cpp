// capture_limit.cpp - varnelle-capture's frames drawn and read back, and then
// thrown away: the limit that the capture's encoders are measured against
//
//   capture_limit [--reference] [--size W[xH]] [--from N] [--to M] [--every K]
//
// Takes the capture tool's frame options and runs its own loop, with a writer
// that keeps nothing. The frames are read back all the same: the reading is
// part of the limit. With --reference, the plain way to draw them: one
// context on every processor, as if nothing else ran, into the capture's
// framebuffer (RGBA8 and 24-bit depth alone, the depth buffer that llvmpipe
// clears fastest), read back as RGBA.
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/plan.h"
#include "capture/threads.h"

#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class DiscardingWriter : public capture::FrameWriter {
  public:
    bool frame(long, const std::uint8_t*, std::string&) override {
        ++frames;
        return true;
    }
    bool finish(std::string&) override { return true; }
    unsigned long long bytes() const override { return 0; }
    long framesDone() const override { return frames; }

  private:
    long frames = 0;
};

} // namespace

int main(int argc, char** argv) {
    const bool reference = argc > 1 && std::string(argv[1]) == "--reference";
    if (reference) {
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    // The capture's own parser, with a stream name to accept the range options.
    std::vector<char*> args(argv, argv + argc);
    std::string output = "-o", name = "limit.y4m";
    args.push_back(output.data());
    args.push_back(name.data());
    capture::Options options;
    std::string said;
    const capture::Parsed parsed = capture::parseArguments(int(args.size()), args.data(),
                                                           capture::lookAtOutput, options, said);
    if (parsed != capture::Parsed::Run) {
        std::fputs(parsed == capture::Parsed::Done ? said.c_str()
                                                   : (capture::usageLine(said) + "\n").c_str(),
                   stderr);
        return 2;
    }
    // The tool's plan for these frames as a stream, with no limit: its
    // processors for the drawing, and its contexts.
    capture::Machine machine;
    machine.allowed = capture::allowedProcessors();
    machine.renderers = capture::rendererThreads(machine.allowed);
    capture::Plan plan = capture::plan(options, machine);
    if (reference) {
        plan.contexts = 1;
        plan.drawing = machine.allowed;
    }
    options.quiet = true;
    const capture::Outcome outcome = capture::run(
        options, plan,
        [](capture::FrameBuffers&, std::string&) { return std::make_unique<DiscardingWriter>(); },
        {});
    if (outcome.kind != capture::Outcome::Done) {
        std::fprintf(stderr, "capture_limit: %s\n", outcome.error.c_str());
        return 1;
    }
    return 0;
}
