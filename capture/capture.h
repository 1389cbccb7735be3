// capture.h - draws the asked frames and hands them to a writer
#pragma once

#include "capture/options.h"
#include "capture/plan.h"
#include "capture/stop.h"

#include <functional>
#include <memory>
#include <string>

namespace capture {

class FrameBuffers;
class FrameWriter;
class OffscreenGl;

// Opens the capture's writer once its drawing contexts are made, its frame
// buffers shared with the drawing: null with `error` set when its output
// cannot be opened.
using MakeWriter =
    std::function<std::unique_ptr<FrameWriter>(FrameBuffers& buffers, std::string& error)>;

// What a capture came to, for main to say and to end the process by.
struct Outcome {
    enum Kind {
        Done,             // every frame written
        Failed,           // a runtime error: `error` says it
        Interrupted,      // the stop came; its unfinished files are gone
        ClosedOutputPipe, // standard output's reader went
    } kind = Done;
    std::string error;
};

// Runs a whole capture by the plan, on the plan's drawing processors: a
// thread for each of its contexts, each drawing whole frames (one that cannot
// be made leaves its frames to the others; where no thread can be started,
// this one draws); then opens the writer. This thread steps the scene from
// its start to each asked frame and hands the frame, with a copy of the
// scene's state, to the contexts, and the frames come back to the writer in
// order. Where no thread can draw, this one does, with `first` (a context
// made current on it, with no framebuffer yet) where it is given one. Holds
// only the plan's frames at once. The first failure or `stop` ends it; its
// waits look at `stop`, as the writer's do at its files' watch. On a terminal
// it ends with a line saying what was written.
Outcome run(const Options& options, const Plan& plan, const MakeWriter& makeWriter,
            const Stop& stop, std::unique_ptr<OffscreenGl> first = nullptr);

} // namespace capture
