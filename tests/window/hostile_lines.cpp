// hostile_lines.cpp - the hostile command lines
#include "tests/window/hostile_lines.h"

namespace window_test {

// GoogleTest finds this overload by argument-dependent lookup, so a failing parameterised test
// prints the row's name and not its arguments, one of which is 100000 characters long.
void PrintTo(const HostileLine& line, std::ostream* os) {
    *os << line.name;
}

// Built on the first call and kept until the process ends, so the returned reference stays valid.
// Names must be unique, since refusalOf matches rows by name. A row whose display holds a value,
// even an empty one, makes the wine test begin a fresh session.
const std::vector<HostileLine>& hostileLines() {
    static const std::vector<HostileLine> lines = {
        {"display_option_without_value", {"-display"}, std::nullopt},
        {"no_display_at_all", {}, std::string()},
        {"unreachable_display", {"-display", ":4093"}, std::nullopt},
        {"display_that_does_not_exist", {}, std::string("nowhere.invalid:7")},
        {"geometry_without_value", {"-geometry"}, std::nullopt},
        {"geometry_0x0", {"-geometry", "0x0"}, std::nullopt},
        {"geometry_absurd", {"-geometry", "99999x99999+99999+99999"}, std::nullopt},
        {"geometry_negative", {"-geometry", "-5-5"}, std::nullopt},
        {"geometry_abc", {"-geometry", "abc"}, std::nullopt},
        {"geometry_empty", {"-geometry", ""}, std::nullopt},
        {"argument_of_100000_characters", {std::string(100000, 'x')}, std::nullopt},
        {"empty_arguments", {"", "", ""}, std::nullopt},
        {"non_utf8_bytes", {"\xff\xfe\xfd", "caf\xe9", "\xc3("}, std::nullopt},
        {"ten_thousand_arguments", std::vector<std::string>(10000, "-x"), std::nullopt},
        {"unknown_options", {"--frobnicate", "-zap", "-", "--"}, std::nullopt},
        {"sync", {"-sync"}, std::nullopt},
        {"direct", {"-direct"}, std::nullopt},
        {"indirect", {"-indirect"}, std::nullopt},
        {"gldebug", {"-gldebug"}, std::nullopt},
        {"iconic", {"-iconic"}, std::nullopt},
    };
    return lines;
}

const Refusal* refusalOf(const HostileLine& line, const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
        // One side has to be a std::string: comparing two const char pointers would compare
        // addresses, not characters.
        if (std::string(r.line) == line.name) {
            return &r;
        }
    }
    return nullptr;
}

std::vector<std::string> randomLine(std::mt19937& random) {
    // Options and values are drawn independently, with repeats allowed, so "-geometry" may be
    // followed by "abc", by another option or by nothing.
    static const std::vector<std::string> pieces = {"-display",    "-geometry",
                                                    "-iconic",     "-direct",
                                                    "-indirect",   "-sync",
                                                    "-gldebug",    "-gl-version",
                                                    ":4093",       "0x0",
                                                    "640x640+1+1", "-5-5",
                                                    "abc",         "",
                                                    "--",          "-",
                                                    "\xff\xfe",    std::string(5000, 'a'),
                                                    "99999x99999", "%s%n%x",
                                                    "-display=:1", "+0+0"};
    std::vector<std::string> args;
    // The remainder is 0 to 5, so an empty line can come up; a draw of 17 gives 5. Equally seeded
    // generators give equal lines, as std::mt19937's sequence is fixed by the standard.
    const int length = int(random() % 6);
    args.reserve(std::size_t(length));
    for (int i = 0; i < length; ++i) {
        args.push_back(pieces[random() % pieces.size()]);
    }
    return args;
}

std::string shown(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        // substr clamps to the argument's length, so an empty argument still shows as ''. The
        // arguments "-x" and "" give " '-x' ''". Bytes are copied unescaped, and the cut may split
        // a multi-byte character.
        out += " '" + a.substr(0, 20) + "'";
    }
    return out;
}

} // namespace window_test
