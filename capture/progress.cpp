// progress.cpp - a one-line progress bar on a terminal
#include "capture/progress.h"

#include "capture/output_file.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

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
    std::fflush(stderr);
    setStatusLineOpen(false);
}

void Progress::summary(const std::string& what, long frames, const char* unit,
                       unsigned long long bytes) {
    if (!enabled) {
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
    setStatusLineOpen(true);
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
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%ld/%ld frames  %.1f fps  %s", done, total, rate,
                  clock.c_str());
    // The last column stays free: writing into it makes some terminals wrap.
    const int room = columns - 1;
    std::string line = numbers;
    // The bar takes what the numbers leave, up to 30 cells and at least 5.
    const int barWidth = std::min(30, room - int(line.size()) - 3);
    if (barWidth >= 5) {
        const int filled =
            total > 0 ? int(double(barWidth) * double(done) / double(total)) : barWidth;
        std::string bar = "[";
        bar.append(std::size_t(filled), '#');
        bar.append(std::size_t(barWidth - filled), '.');
        line = bar + "] " + line;
    }
    if (room > 0 && int(line.size()) > room) {
        line.resize(std::size_t(room));
    }
    return line;
}

} // namespace capture
