// capture.h - draws the asked frames and hands them to a writer
#pragma once

#include "capture/options.h"
#include "capture/plan.h"

#include <string>

namespace capture {

class FrameWriter;
class OffscreenGl;

// Runs a whole capture on the current GL context, which must already have the
// options' size: steps the scene from its start to each asked frame, draws
// and reads it on this thread, and hands it to `writer` on a second one while
// the next is drawn. With the plan's two contexts, a second context of its
// own draws every other frame on a third thread. Where those threads cannot
// be started, this one draws and writes each frame in turn. Holds only a few
// frames at once. Returns the exit status: 0, or 1 after a runtime error,
// which it reports, unless standard output's reader has gone
// (standardOutputClosed). On a terminal it ends with a line saying what was
// written.
int run(const Options& options, const Plan& plan, const OffscreenGl& gl, FrameWriter& writer);

// The message for memory that ran out while capturing at the options' size.
std::string outOfMemory(const Options& options);

} // namespace capture
