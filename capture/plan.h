// plan.h - how one capture uses the machine, decided once before it starts
#pragma once

#include "capture/options.h"
#include "capture/order.h"

#include <sched.h>

namespace capture {

// Threads that run a writer's work, and the processors they keep to (an
// empty set: anywhere); for a video, the pieces it is coded in, which also
// decide the order the frames come in (FrameOrder).
struct Workers {
    int threads = 1;
    cpu_set_t processors{};
    Pieces pieces;
};

// Jobs in flight for each of a writer's threads (the pool's InOrder), which
// the plan counts among the frames held.
constexpr int JOBS_PER_THREAD = 2;

// The bytes a run needs of each kind of memory that is limited, from
// measured peaks with a margin (docs/PERFORMANCE.md); 0 where that kind has
// no limit.
struct Need {
    unsigned long long addressSpace = 0; // of the address space (ulimit -v)
    // Of what counts against the data limit (ulimit -d): the address space
    // less the libraries' code and read-only data.
    unsigned long long data = 0;
    // Resident, against a memory cgroup's limit (a container's, systemd's
    // MemoryMax) or the machine's own memory; far less than the address
    // space, as the libraries' code and the threads' stacks are mostly
    // reserved and not touched.
    unsigned long long memory = 0;
};

// What a capture is handed, in the spirit of a world definition that is
// given its worker count: nothing below it decides any of this again. The
// bytes written are the same whatever the plan.
struct Plan {
    cpu_set_t drawing{}; // the drawing thread's and the renderers' processors (empty: anywhere)
    Workers encoding;    // the writer's encoder threads
    int contexts = 1;    // GL contexts, each drawing whole frames
    int renderers = 1;   // llvmpipe's renderer threads (0: it draws on the calling thread)
    int buffers = 3;     // frames drawn and not yet written, for each context
    int framesHeld = 0;  // the most frames held at once besides the contexts' own
    // Under a limit on memory: what the whole run needs, of which the
    // libraries and the threads need `needBeforeFrames` (what the GL takes to
    // start), and whether the plan was made lean to fit (for a video, fewer
    // pieces at once first; then one context of a few renderers and two
    // buffers, one encoder thread); zero and false with no limit at all.
    Need need, needBeforeFrames;
    bool lean = false;
};

// No limit on a kind of memory (ulimit -v unlimited, say).
constexpr unsigned long long NO_LIMIT = ~0ULL;
// No fewer threads may be started than a plan would use.
constexpr int NO_THREAD_LIMIT = 1 << 30;

// What a plan is made for, found once before it: the machine as this
// process finds it.
struct Machine {
    cpu_set_t allowed{};                       // its processors (empty where unknown)
    int renderers = 0;                         // llvmpipe's own count (rendererThreads)
    unsigned long long addressRoom = NO_LIMIT; // address space a limit leaves free (ulimit -v)
    int threads = NO_THREAD_LIMIT;             // more threads it may start, where that is fewer
                                               // than the plan would use (threadsWanted)
    bool threadsSeen = true; // its threads can be counted and their names read (/proc)
    unsigned long long dataRoom = NO_LIMIT; // what the data limit leaves (ulimit -d)
    // The resident memory there is room for: the tightest of the memory
    // cgroups' limits less their use, and of what the machine has available.
    unsigned long long memoryRoom = NO_LIMIT;
};

// The plan for `options` on `machine`: with no processors known, one encoder
// and nothing pinned; with fewer threads than it would use, llvmpipe is given
// half of those there are (or none, where that is fewer than two: it then
// draws on the calling thread), and the capture's own threads make do with
// the rest. Where the threads cannot be seen, llvmpipe is given none, as
// whether it started them could not be told (it waits for ever for one it
// could not start). A pure function of its arguments.
Plan plan(const Options& options, const Machine& machine);

// The threads a plan for `options` on `machine` would start, were there no
// limit on them: what to look for before planning.
int threadsWanted(const Options& options, const Machine& machine);

// The share of `processors` that the drawing keeps from the encoding, as the
// format's row has it for fewer than eight and from eight on (1 for a still;
// measured, docs/PERFORMANCE.md).
double drawingShare(Format format, int processors);

// The processors `allowed`, split between the drawing and the encoding.
// llvmpipe renders a frame in short bursts on threads of its own, and an
// encoder thread on the same processor holds a burst up, so that the whole
// pipeline waits: with four processors or more, the drawing gets its share of
// them, rounded, the first in the order of their numbers, and the encoders
// the rest, at least one each. With fewer, both share them all, as the
// encoding then needs every processor the drawing leaves idle. A share of 1
// is no split; an empty set gives empty ones and one encoder.
struct ProcessorSplit {
    cpu_set_t drawing;
    cpu_set_t encoding;
    int encoders = 1; // processors for the encoding
};
ProcessorSplit splitProcessors(const cpu_set_t& allowed, double drawingShare);

} // namespace capture
