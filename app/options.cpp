// options.cpp - the demo's own two options, answered before the window library starts
#include "app/options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef VARNELLE_VERSION
#error "VARNELLE_VERSION must be defined by the build"
#endif

namespace {

// Starts both the version line and the error message in answer.
const char* const PROGRAM = "varnelle";

// A raw string, printed exactly as laid out: its last line break ends the output, since fputs adds
// none. The window's size and position quoted here repeat literals in main.cpp, so the two must
// change together.
const char* const HELP = R"(Usage: varnelle [OPTION]...
Opens one 640x640 window in which a hundred coloured cubes fly through an
invisible box, rebound off its walls, then stop, darken, spin in place and
vanish. Every run is the same animation, frame for frame. It needs a display.

      --help          show this help and exit
      --version       show the version and exit

Every other argument goes to the window library (freeglut), which takes the
options it knows and ignores the rest.

Window library options:
  -display NAME       the X display to open, instead of $DISPLAY
  -geometry WxH+X+Y   taken, but of no effect: the program sets its own
                      position (100, 100) and size (640x640) afterwards
  -iconic             start iconified, where the window manager honours it
  -direct             insist on a direct rendering context; fail without one
  -indirect           an indirect rendering context, which is not supported
  -sync               synchronous X calls, for debugging
  -gldebug            report OpenGL errors after each frame

Escape ends the program, and so do Ctrl+[ and Ctrl+3 (which type Escape's
character) and closing the window. No other key and no mouse action has an
effect.

Exit status: 0 when it is ended so; when the window library cannot start (no
display, a bad option value) it says why and the status is not 0.

To draw exact frames into files with no display, use varnelle-capture (see
varnelle-capture --help). More in the manual page: man 6 varnelle.
)";

// The window library's options that take the next argument as their value.
bool takesValue(const char* arg) {
    return std::strcmp(arg, "-display") == 0 || std::strcmp(arg, "-geometry") == 0;
}

} // namespace

// Scans left to right and the first match wins, so "--version --help" gives Version. It only reads
// argv, which leaves the line whole for glutInit.
Asked askedOf(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            break;
        }
        if (std::strcmp(arg, "--help") == 0) {
            return Asked::Help;
        }
        if (std::strcmp(arg, "--version") == 0) {
            return Asked::Version;
        }
        // The bool adds 1 or 0. In "-display --help", i goes from 1 to 2 here and to 3 in the
        // loop, so --help is passed over as a value. With -display last, i reaches argc and the
        // loop ends without reading further.
        i += takesValue(arg);
    }
    return Asked::Window;
}

std::string answerText(Asked asked) {
    switch (asked) {
    case Asked::Help:
        return HELP;
    case Asked::Version:
        return std::string(PROGRAM) + " " + VARNELLE_VERSION + "\n";
    // With no default, a compiler's switch warning can point out an Asked value added without a
    // case.
    case Asked::Window:
        break;
    }
    return "";
}

// A failed fputs skips the flush, so errno still describes the first failure when the message is
// built.
int answer(Asked asked) {
    const std::string text = answerText(asked);
    // Flushed here, so that a write that fails is an error and not lost at exit.
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", PROGRAM,
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
