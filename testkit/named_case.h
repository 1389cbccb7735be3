// named_case.h - parameterised test cases that carry their own name
#pragma once

#include <ostream>
#include <string>

namespace testkit {

// The first member of a case table's row: GoogleTest prints the row by it
// (through operator<<, which it finds through the base where a PrintTo of
// the base would lose to its own template) and names the test after it
// (caseName). A row is written as it was, the name first: {"name", ...}.
struct NamedCase {
    const char* name;
};

inline std::ostream& operator<<(std::ostream& os, const NamedCase& c) {
    return os << c.name;
}

// For INSTANTIATE_TEST_SUITE_P: each test named after its row.
struct CaseName {
    template <typename Info> std::string operator()(const Info& info) const {
        return info.param.name;
    }
};
constexpr CaseName caseName{};

} // namespace testkit
