// capture.h - draws the asked frames and hands them to a writer
#pragma once

#include "capture/options.h"
#include "capture/plan.h"

#include <functional>
#include <memory>
#include <string>

namespace capture {

class FrameWriter;

// Opens the capture's writer once its drawing contexts are made: null with
// `error` set when its output cannot be opened.
using MakeWriter = std::function<std::unique_ptr<FrameWriter>(std::string& error)>;

// Runs a whole capture by the plan, on the plan's drawing processors (this
// thread and those it starts): makes its drawing contexts, each on a
// thread of its own (one that cannot be made leaves its frames to the
// others), then opens the writer; steps the scene from its start to each
// asked frame, has the contexts draw and read back alternate frames, and
// hands them to the writer in order on this thread. Where no thread can be
// started, this one draws and writes each frame in turn. Holds only a few
// frames at once. Returns the exit status: 0; 1 after a runtime error, which
// it reports, unless standard output's reader has gone
// (standardOutputClosed); 2 where the size is beyond the GL's. On a terminal
// it ends with a line saying what was written.
int run(const Options& options, const Plan& plan, const MakeWriter& makeWriter);

// The message for memory that ran out while capturing at the options' size.
std::string outOfMemory(const Options& options);

} // namespace capture
