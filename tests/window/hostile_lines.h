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

// A line that a system's build must refuse, with status 1 and part of the
// message that says why.
struct Refusal {
    const char* line; // a HostileLine's name
    const char* message;
};

// The refusal of `line` among `refusals`, or null when it must start.
const Refusal* refusalOf(const HostileLine& line, const std::vector<Refusal>& refusals);

// A random line of up to five arguments from the same kind of pieces.
std::vector<std::string> randomLine(std::mt19937& random);

// The line as a failure message shows it: each argument quoted, cut at 20 bytes.
std::string shown(const std::vector<std::string>& args);

} // namespace window_test
