// fake_gl.h - a recording stand-in for the GL and GLUT entry points the
// drawing calls, linked in place of the real libraries
#pragma once

#include <array>
#include <ostream>
#include <vector>

namespace fake_gl {

enum class Fn {
    Clear,
    LoadIdentity,
    Frustum,
    Translatef,
    Rotatef,
    PushMatrix,
    PopMatrix,
    PolygonMode,
    Begin,
    End,
    Color3f,
    Vertex3f,
    Enable,
    SwapBuffers,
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

} // namespace fake_gl
