// option_list.cpp - prints the capture's options from its own table, one a
// line: the long name, "value" or "flag", and the letter or "-"
#include "capture/options.h"

#include <cstdio>
#include <string>

int main() {
    for (const capture::OptionFacts& o : capture::optionList()) {
        std::printf("--%s %s %s\n", o.name.c_str(), o.takesValue ? "value" : "flag",
                    o.letter ? (std::string("-") + o.letter).c_str() : "-");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
