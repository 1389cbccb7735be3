// progress.cpp - a one-line progress bar on a terminal
#include "capture/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace capture {

bool dumbTerminal() {
    const char* term = std::getenv("TERM");
    return term && std::strcmp(term, "dumb") == 0;
}

Progress::Progress(long t, bool e)
    : total(t), onTerminal(e), barShown(e && t > 1 && !dumbTerminal()), start(Clock::now()),
      lastDrawn() {}

void Progress::update(long done) {
    if (!barShown) {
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
    if (!barShown) {
        return;
    }
    draw(done, true);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    lineOpen = false;
}

void Progress::abandon() {
    if (lineOpen) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        lineOpen = false;
    }
}

void Progress::summary(const std::string& what, long frames, const char* unit,
                       unsigned long long bytes) {
    if (!onTerminal) {
        return;
    }
    std::fprintf(stderr, "wrote %s: %ld %s%s, %s\n", what.c_str(), frames, unit,
                 frames == 1 ? "" : "s", humanSize(bytes).c_str());
}

void Progress::draw(long done, bool last) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    // Time left while it runs, time taken at the end.
    std::string clock = "--:-- left";
    const long shown = last       ? std::lround(seconds)
                       : rate > 0 ? std::lround(double(total - done) / rate)
                                  : -1;
    if (shown >= 0) {
        char text[48];
        std::snprintf(text, sizeof text, "%ld:%02ld %s", shown / 60, shown % 60,
                      last ? "taken" : "left");
        clock = text;
    }
    // \r and a cleared line end: the bar redraws itself in place.
    lineOpen = true;
    std::fprintf(stderr, "\r%s\033[K",
                 progressLine(done, total, rate, clock, terminalWidth()).c_str());
    std::fflush(stderr);
}

int terminalWidth() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

std::string humanSize(unsigned long long bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    while (value >= 999.5 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::string progressLine(long done, long total, double rate, const std::string& clock,
                         int columns) {
    char counts[48], speed[32];
    std::snprintf(counts, sizeof counts, "%ld/%ld frames", done, total);
    std::snprintf(speed, sizeof speed, "%.1f fps", rate);
    // The last column stays free: writing into it makes some terminals wrap.
    const std::size_t room = columns > 1 ? std::size_t(columns - 1) : 0;
    // Where the numbers do not fit, whole ones go, the least needed first:
    // the speed, then the time, then the word "frames".
    std::string line;
    for (const std::string& candidate :
         {std::string(counts) + "  " + speed + "  " + clock, std::string(counts) + "  " + clock,
          std::string(counts), std::to_string(done) + "/" + std::to_string(total)}) {
        if (candidate.size() <= room) {
            line = candidate;
            break;
        }
    }
    // The bar takes what the numbers leave, up to 30 cells and at least 5.
    const int barWidth = std::min(30, int(room) - int(line.size()) - 3);
    if (barWidth >= 5 && !line.empty()) {
        const int filled =
            total > 0 ? int(double(barWidth) * double(done) / double(total)) : barWidth;
        std::string bar = "[";
        bar.append(std::size_t(filled), '#');
        bar.append(std::size_t(barWidth - filled), '.');
        line = bar + "] " + line;
    }
    return line;
}

} // namespace capture
