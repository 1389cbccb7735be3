// fake_gl.cpp - records GL and GLUT calls instead of drawing
#include "testkit/fake_gl.h"

#include <GL/glut.h>

#include <algorithm>

namespace fake_gl {

namespace {

// Defines a stub for each GL and GLUT function in the lists of gl_calls.h, all of them feeding
// record. Calls land in one log and one counter shared by the whole program, which tests read back
// and clear with reset between scenes.
std::vector<Call>& log() {
    static std::vector<Call> calls;
    return calls;
}

bool recording = true;
long count = 0;

const char* name(Fn fn) {
    switch (fn) {
// Each list entry becomes a case, so Fn::Clear gives "glClear".
#define VARNELLE_FAKE_NAME(id, function, ...)                                                      \
    case Fn::id:                                                                                   \
        return #function;
        VARNELLE_DRAWING_CALLS(VARNELLE_FAKE_NAME) VARNELLE_OTHER_CALLS(VARNELLE_FAKE_NAME)
#undef VARNELLE_FAKE_NAME
    }
    return "?";
}

} // namespace

void record(Fn fn, std::initializer_list<double> args) {
    ++count;
    if (recording) {
        // The empty braces zero all six slots, so unused ones compare equal: glTranslatef(1, 2, 3)
        // is kept as 1, 2, 3, 0, 0, 0. The copy has no bound of its own, so a call may record six
        // values at most.
        Call c{fn, {}};
        std::copy(args.begin(), args.end(), c.args.begin());
        log().push_back(c);
    }
}

const std::vector<Call>& calls() {
    return log();
}
// The recording switch keeps its setting.
void reset() {
    log().clear();
    count = 0;
}
void setRecording(bool on) {
    recording = on;
}
long callCount() {
    return count;
}

std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << name(c.fn) << "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        os << (i ? ", " : "") << c.args[i];
    }
    return os << ")";
}

} // namespace fake_gl

// The stubs, with the signatures and C linkage of the real headers.
#define VARNELLE_FAKE_STUB(id, function, params, args, recorded)                                   \
    void function params {                                                                         \
        fake_gl::record(fake_gl::Fn::id, {VARNELLE_LIST recorded});                                \
    }
// Clear expands to glClear(GLbitfield mask) calling record(Fn::Clear, {double(mask)}).
VARNELLE_DRAWING_CALLS(VARNELLE_FAKE_STUB)
VARNELLE_OTHER_CALLS(VARNELLE_FAKE_STUB)
#undef VARNELLE_FAKE_STUB
