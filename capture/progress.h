// progress.h - a one-line progress bar on a terminal
#pragma once

#include <chrono>

namespace capture {

// Draws "frames done/asked, frames a second, time left" on standard error,
// redrawn at most ten times a second. Draws nothing when disabled.
class Progress {
  public:
    Progress(long total, bool enabled);
    void update(long done);
    // Ends the line: the bar at its last state with the time taken, then a
    // newline.
    void finish(long done);

  private:
    void draw(long done, bool last);

    using Clock = std::chrono::steady_clock;
    long total;
    bool enabled;
    Clock::time_point start, lastDrawn;
};

} // namespace capture
