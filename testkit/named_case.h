// named_case.h - parameterised test cases that carry their own name
#pragma once

#include <ostream>
#include <string>

namespace testkit {

// The first member of a case table's row: GoogleTest prints the row by it
// (PrintTo, found through the base) and names the test after it (caseName).
// A row is written as it was, the name first: {"name", ...}.
struct NamedCase {
    const char* name;
};

inline void PrintTo(const NamedCase& c, std::ostream* os) {
    *os << c.name;
}

// For INSTANTIATE_TEST_SUITE_P: each test named after its row.
struct CaseName {
    template <typename Info> std::string operator()(const Info& info) const {
        return info.param.name;
    }
};
constexpr CaseName caseName{};

} // namespace testkit
