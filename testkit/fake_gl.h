// fake_gl.h - a recording stand-in for the GL and GLUT entry points the
// drawing calls, linked in place of the real libraries
#pragma once

#include "testkit/gl_calls.h"

#include <array>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace fake_gl {

// One id per entry point of gl_calls.h, in its order.
enum class Fn {
#define VARNELLE_FAKE_ID(id, ...) id,
    VARNELLE_DRAWING_CALLS(VARNELLE_FAKE_ID) VARNELLE_OTHER_CALLS(VARNELLE_FAKE_ID)
#undef VARNELLE_FAKE_ID
};

// One call with its arguments, widened exactly to double.
struct Call {
    Fn fn;
    std::array<double, 6> args;

    bool operator==(const Call& o) const { return fn == o.fn && args == o.args; }
};

std::ostream& operator<<(std::ostream& os, const Call& c);

// Every call since the last reset, in order.
const std::vector<Call>& calls();
void reset();

// With recording off, calls are only counted: for benchmarks of the caller's
// own work. On by default.
void setRecording(bool on);
long callCount(); // since the last reset

// What every stub does: counts the call and, while recording, keeps it.
void record(Fn fn, std::initializer_list<double> args);

} // namespace fake_gl
