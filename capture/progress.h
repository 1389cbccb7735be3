// progress.h - a one-line progress bar on a terminal
#pragma once

#include <chrono>
#include <string>

namespace capture {

// Draws "frames done/asked, frames a second, time left" on standard error,
// redrawn at most ten times a second, in no more than the terminal's width.
// Draws nothing when disabled (standard error is no terminal, or --quiet),
// and no bar for a single frame or on a dumb terminal. Knows whether its line
// is open, and ends it before anything else is said.
class Progress {
  public:
    Progress(long total, bool enabled);
    void update(long done);
    // Ends the line: the bar at its last state with the time taken, then a
    // newline.
    void finish(long done);
    // Ends the line as it stands, where the bar is on it, so that what is
    // said next has a line of its own.
    void abandon();
    // After a successful finish: one line saying what was written, e.g.
    // "wrote a.gif: 1041 frames, 1.9 MB".
    void summary(const std::string& what, long frames, const char* unit, unsigned long long bytes);

  private:
    void draw(long done, bool last);

    using Clock = std::chrono::steady_clock;
    long total;
    bool onTerminal; // for the summary
    bool barShown;
    bool lineOpen = false; // the bar is on the terminal without its newline
    Clock::time_point start, lastDrawn;
};

// TERM is "dumb" (an editor's shell, a serial console): a terminal that
// cannot redraw a line, which gets no bar, only the closing line.
bool dumbTerminal();

// The terminal's width in columns on standard error; 80 when it cannot tell.
int terminalWidth();

// "1.9 MB", "312 KB", "840 bytes": a size as a person reads it (SI units).
std::string humanSize(unsigned long long bytes);

// The bar's line for a terminal `columns` wide, without the leading \r: the
// fields that fit, each whole, and a bar where there is room for one.
std::string progressLine(long done, long total, double rate, const std::string& clock, int columns);

} // namespace capture
