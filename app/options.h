// options.h - the demo's own two options, answered before the window library starts
#pragma once

#include <string>

// What a command line asks of the program itself. Its own options are
// --help and --version, each as a whole argument; every other argument is
// the window library's. The value that follows -display or -geometry is
// that option's, and nothing after "--" is an option.
enum class Asked {
    Window,  // neither: the line goes to the window library as it is
    Help,    // --help came first
    Version, // --version came first
};
Asked askedOf(int argc, char** argv);

// What --help or --version writes: the help, or "varnelle VERSION\n".
std::string answerText(Asked asked);

// Writes the answer to standard output and says whether it got there: the
// exit status, 0, or 1 with the error said on standard error where standard
// output was closed or could not take it (a full disk).
int answer(Asked asked);
