// plan.cpp - how one capture uses the machine, decided once before it starts
#include "capture/plan.h"

#include <algorithm>
#include <cmath>

namespace capture {

namespace {

// At and above this many processors the drawing and the encoding get their
// own (measured: below it, every processor is needed by both).
constexpr int SPLIT_FROM = 4;

// From this many processors on, the drawing keeps a larger share from the GIF's
// and the PNG sequence's encoders (measured, below).
constexpr int MANY_PROCESSORS = 8;

// With this many processors for the drawing or more, two GL contexts draw
// frames at once; above this many pixels a frame, one (both measured:
// docs/PERFORMANCE.md).
constexpr int TWO_CONTEXTS_FROM = 2;
constexpr unsigned long long TWO_CONTEXTS_UP_TO_PIXELS = 4096ULL * 4096;

constexpr int MOST_ENCODERS = 16;
// llvmpipe's threads a context in a lean plan: each reserves 8 MB or so.
constexpr int LEAN_RENDERERS = 4;

int contextsFor(const Options& options, const ProcessorSplit& split) {
    if (options.frameCount() < 2 ||
        (unsigned long long)(options.width) * (unsigned long long)(options.height) >
            TWO_CONTEXTS_UP_TO_PIXELS) {
        return 1;
    }
    // The PNG sequence's coder needs every processor the drawing leaves: where
    // they share them, a second context's threads only get in its way.
    if (options.format == Format::PngSequence && CPU_EQUAL(&split.drawing, &split.encoding)) {
        return 1;
    }
    return CPU_COUNT(&split.drawing) >= TWO_CONTEXTS_FROM ? 2 : 1;
}

// The most frames held at once: each context's buffers, and the GIF's and the
// PNG sequence's jobs with the GIF's frame before; an upper bound for the Y4M
// stream, whose workers convert the frame in place. The video's writer turns
// each frame into its piece's queue as it is handed it, and holds none: the
// queues are counted with the coders.
int framesHeldBy(const Plan& p, Format format) {
    const bool jobs = factsOf(format).onWorkers && format != Format::Webm;
    const int writer = jobs ? JOBS_PER_THREAD * p.encoding.threads + 2 : 0;
    return p.buffers * p.contexts + writer;
}

constexpr unsigned long long MB = 1 << 20;

// A VP9 coder's writes with no lookahead, with its piece's queued frames:
// measured 46, 179 and 653 MB at 640x640, 1920x1080 and 3840x2160 in 4:2:0,
// 63, 241 and 866 in 4:4:4, besides its thread's stack (docs/PERFORMANCE.md).
// Most of it is libvpx's, by the frame's size: tokens for a whole frame (49
// bytes a pixel, zeroed as they are allocated, so all resident) and ten
// frames with their borders. Of the address space it takes no more than of
// the data, as under a limit on either every thread shares one heap (no
// heap's reserve for its thread), and resident a little less.
constexpr unsigned long long CODER_MB = 24;
constexpr unsigned long long CODER_BYTES = 80;      // 4:2:0
constexpr unsigned long long CODER_BYTES_444 = 112; // lossless 4:4:4

// What the plan holds besides the libraries, from measured peaks
// (docs/PERFORMANCE.md): its threads (the renderers', the encoders' and the
// one that feeds them), and its bytes: for each pixel 8 for each context, 5
// for each frame held and 6 for each PNG coder (an encoder thread, or the
// calling thread for a still); and the VP9 coders, one for each piece taken
// at once (a piece's coder starts once the one whose place it takes has
// ended), each with the frames queued for it CODER_MB and CODER_BYTES a
// pixel. `frames` false: before any frame, which is what the GL itself needs.
struct Holding {
    unsigned long long threads = 0, pixelBytes = 0, pixels = 0, coderBytes = 0;
    // Each of llvmpipe's renderers is two threads (one rasterises, one runs
    // compute shaders), whatever the contexts; and the drawers.
    unsigned long long allThreads = 0;
};

Holding holdingOf(const Plan& p, const Options& options, bool frames) {
    const auto many = [](long n) { return (unsigned long long)(std::max(n, 0L)); };
    Holding h;
    h.threads = many(p.contexts) * many(p.renderers) + many(p.encoding.threads) + 1;
    h.allThreads = 2 * many(p.renderers) + many(p.contexts) + many(p.encoding.threads) + 1;
    if (!frames) {
        return h;
    }
    const bool png = options.format == Format::Png || options.format == Format::PngSequence;
    const unsigned long long coders =
        options.format == Format::PngSequence ? many(p.encoding.threads) : 1;
    h.pixelBytes = 8 * many(p.contexts) + 5 * many(p.framesHeld) + (png ? 6 * coders : 0);
    h.pixels = (unsigned long long)(options.width) * (unsigned long long)(options.height);
    const unsigned long long videoCoders =
        options.format == Format::Webm ? many(p.encoding.pieces.atOnce) : 0;
    h.coderBytes = videoCoders *
                   (CODER_MB * MB + (options.lossless ? CODER_BYTES_444 : CODER_BYTES) * h.pixels);
    return h;
}

// The need of each kind of memory that `machine` limits, with a margin of a
// sixth or more on the constants and a fifth on the bytes held. Of the
// address space, 312 MB and 8 MB a thread (its stack, and its share of the
// heap's reserve). Of the data, 48 MB and each thread's stack of 8 MB, as
// the libraries' code and read-only data (211 MB) and the heap's reserve do
// not count. Resident, 96 MB and 1 MB a thread, as the libraries' code and
// the stacks are mostly not touched. The bytes held are all written, and so
// count for all three.
Need needOf(const Plan& p, const Options& options, const Machine& machine, bool frames = true) {
    const Holding h = holdingOf(p, options, frames);
    const unsigned long long held = (h.pixelBytes * 6 / 5) * h.pixels + h.coderBytes * 6 / 5;
    Need need;
    if (machine.addressRoom != NO_LIMIT) {
        need.addressSpace = 312 * MB + 8 * MB * h.threads + held;
    }
    if (machine.dataRoom != NO_LIMIT) {
        need.data = 48 * MB + 8 * MB * h.allThreads + held;
    }
    if (machine.memoryRoom != NO_LIMIT) {
        need.memory = 96 * MB + MB * h.threads + held;
    }
    return need;
}

bool fits(const Need& need, const Machine& machine) {
    return need.addressSpace <= machine.addressRoom && need.data <= machine.dataRoom &&
           need.memory <= machine.memoryRoom;
}

// A video's pieces: as many at once as there are encoders. Each is coded by
// one thread: libvpx's own for tiles would fail the run where one cannot be
// started, as under a limit on processes shared with other programs.
Pieces piecesFor(const Options& options, int encoders) {
    Pieces pieces;
    if (options.format != Format::Webm) {
        return pieces;
    }
    const long total = options.frameCount();
    pieces.frames = pieceFramesFor(total);
    const long count = (total + pieces.frames - 1) / pieces.frames;
    pieces.atOnce = int(std::clamp(count, 1L, long(std::max(encoders, 1))));
    return pieces;
}

// The threads the plan starts: a drawer for each context, the encoders, and
// llvmpipe's (its renderers, as many threads for compute shaders, and a
// shader cache's, which it can do without), the same for any number of
// contexts.
int threadsOf(const Plan& p) {
    return p.contexts + p.encoding.threads + 2 * p.renderers + 1;
}

} // namespace

double drawingShare(Format format, int processors) {
    const FormatFacts& f = factsOf(format);
    return processors >= MANY_PROCESSORS ? f.shareFromEight : f.share;
}

ProcessorSplit splitProcessors(const cpu_set_t& allowed, double drawingShare) {
    ProcessorSplit split;
    split.drawing = allowed;
    split.encoding = allowed;
    const int count = CPU_COUNT(&allowed);
    split.encoders = std::max(count, 1);
    if (count < SPLIT_FROM || !(drawingShare < 1)) {
        return split;
    }
    CPU_ZERO(&split.drawing);
    CPU_ZERO(&split.encoding);
    const int drawing = std::clamp(int(std::lround(count * drawingShare)), 1, count - 1);
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, seen++ < drawing ? &split.drawing : &split.encoding);
        }
    }
    split.encoders = count - drawing;
    return split;
}

Plan plan(const Options& options, const Machine& machine) {
    const cpu_set_t& allowed = machine.allowed;
    const ProcessorSplit split =
        splitProcessors(allowed, drawingShare(options.format, CPU_COUNT(&allowed)));
    Plan p;
    p.drawing = split.drawing;
    p.encoding.processors = split.encoding;
    p.encoding.threads = std::clamp(split.encoders, 1, MOST_ENCODERS);
    p.contexts = contextsFor(options, split);
    p.renderers = machine.threadsSeen ? std::max(machine.renderers, 0) : 0;
    p.encoding.pieces = piecesFor(options, p.encoding.threads);
    if (machine.threads < threadsOf(p)) {
        const int half = std::max(machine.threads, 0) / 2;
        p.renderers = half >= 2 ? std::min(p.renderers, half) : 0;
    }
    p.framesHeld = framesHeldBy(p, options.format);
    if (machine.addressRoom == NO_LIMIT && machine.dataRoom == NO_LIMIT &&
        machine.memoryRoom == NO_LIMIT) {
        return p;
    }
    p.need = needOf(p, options, machine);
    // A video's coders are the most of its need: fewer pieces at once, before
    // a lean plan.
    while (!fits(p.need, machine) && p.encoding.pieces.atOnce > 2) {
        p.encoding.threads = --p.encoding.pieces.atOnce;
        p.framesHeld = framesHeldBy(p, options.format);
        p.need = needOf(p, options, machine);
    }
    if (!fits(p.need, machine)) {
        // The need of the lean plan is a constant and a few bytes a pixel,
        // whatever the processors.
        p.lean = true;
        p.contexts = 1;
        p.renderers = std::min(p.renderers, LEAN_RENDERERS);
        p.encoding.threads = 1;
        p.encoding.pieces = piecesFor(options, 1);
        p.buffers = 2; // one drawn while the other is written
        p.framesHeld = framesHeldBy(p, options.format);
        p.need = needOf(p, options, machine);
    }
    p.needBeforeFrames = needOf(p, options, machine, false);
    return p;
}

int threadsWanted(const Options& options, const Machine& machine) {
    Machine unlimited = machine;
    unlimited.threads = NO_THREAD_LIMIT;
    unlimited.addressRoom = unlimited.dataRoom = unlimited.memoryRoom = NO_LIMIT;
    return threadsOf(plan(options, unlimited));
}

} // namespace capture
