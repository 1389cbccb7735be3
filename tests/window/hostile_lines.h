// hostile_lines.h - command lines that try to break the demo's start: one
// table for the Linux build and the Windows build under wine
#pragma once

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace window_test {

struct HostileLine {
    const char* name;
    std::vector<std::string> args;      // after the program name
    std::optional<std::string> display; // DISPLAY for the program; "" unsets it
};

void PrintTo(const HostileLine& line, std::ostream* os);

const std::vector<HostileLine>& hostileLines();

// A random line of up to five arguments from the same kind of pieces.
std::vector<std::string> randomLine(std::mt19937& random);

// The line as a failure message shows it: each argument quoted, cut at 20 bytes.
std::string shown(const std::vector<std::string>& args);

} // namespace window_test
