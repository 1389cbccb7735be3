// progress.cpp - a one-line progress bar on a terminal
#include "progress.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace capture {

Progress::Progress(long t, bool e) : total(t), enabled(e), start(Clock::now()), lastDrawn() {}

void Progress::update(long done) {
    if (!enabled) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - lastDrawn < std::chrono::milliseconds(100)) {
        return;
    }
    lastDrawn = now;
    draw(done, false);
}

void Progress::finish(long done) {
    if (!enabled) {
        return;
    }
    draw(done, true);
    std::fputc('\n', stderr);
}

void Progress::draw(long done, bool last) {
    constexpr int WIDTH = 30;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    const int filled = total > 0 ? int(double(WIDTH) * double(done) / double(total)) : WIDTH;
    std::string bar(std::size_t(filled), '#');
    bar.append(std::size_t(WIDTH - filled), '.');
    // Time left while it runs, time taken at the end.
    char clock[48] = "--:-- left";
    const long shown = last       ? std::lround(seconds)
                       : rate > 0 ? std::lround(double(total - done) / rate)
                                  : -1;
    if (shown >= 0) {
        std::snprintf(clock, sizeof clock, "%ld:%02ld %s", shown / 60, shown % 60,
                      last ? "taken" : "left");
    }
    // \r and a cleared line end: the bar redraws itself in place.
    std::fprintf(stderr, "\r[%s] %ld/%ld frames  %.1f fps  %s\033[K", bar.c_str(), done, total,
                 rate, clock);
    std::fflush(stderr);
}

} // namespace capture
