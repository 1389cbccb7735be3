// fake_gl.cpp - records GL and GLUT calls instead of drawing
#include "fake_gl.h"

#include <GL/glut.h>

namespace fake_gl {

namespace {

// The vector is built on the first call, so a GL call made during another file's static
// initialisation still finds it constructed.
std::vector<Call>& log() {
    static std::vector<Call> calls;
    return calls;
}

bool recording = true;
// Goes up even while recording is off, so it can be larger than the size of the log.
long count = 0;

// Arguments a call doesn't have stay 0, and Call's comparison covers all six: glEnable(cap) is
// logged as {cap, 0, 0, 0, 0, 0}. A float keeps its single-precision value when widened, so an
// expected 0.1 has to be written 0.1f to compare equal.
void record(Fn fn, double a = 0, double b = 0, double c = 0, double d = 0, double e = 0,
            double f = 0) {
    ++count;
    if (recording) {
        log().push_back(Call{fn, {a, b, c, d, e, f}});
    }
}

// There is no default case, which lets the compiler warn when a new Fn has no name here; the "?"
// is for a value outside the enum.
const char* name(Fn fn) {
    switch (fn) {
    case Fn::Clear:
        return "glClear";
    case Fn::LoadIdentity:
        return "glLoadIdentity";
    case Fn::Frustum:
        return "glFrustum";
    case Fn::Translatef:
        return "glTranslatef";
    case Fn::Rotatef:
        return "glRotatef";
    case Fn::PushMatrix:
        return "glPushMatrix";
    case Fn::PopMatrix:
        return "glPopMatrix";
    case Fn::PolygonMode:
        return "glPolygonMode";
    case Fn::Begin:
        return "glBegin";
    case Fn::End:
        return "glEnd";
    case Fn::Color3f:
        return "glColor3f";
    case Fn::Vertex3f:
        return "glVertex3f";
    case Fn::Enable:
        return "glEnable";
    case Fn::SwapBuffers:
        return "glutSwapBuffers";
    }
    return "?";
}

} // namespace

// Refers to the live log, not a snapshot: later calls append to it and reset empties it, so copy
// it before recording a second frame to compare.
const std::vector<Call>& calls() {
    return log();
}
// Leaves the recording switch as it was; a caller that turned recording off must turn it on again
// itself.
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

// Prints the unused zeros too, so glEnd reads "glEnd(0, 0, 0, 0, 0, 0)"; GL enums appear as plain
// decimal numbers.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << name(c.fn) << "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        os << (i ? ", " : "") << c.args[i];
    }
    return os << ")";
}

} // namespace fake_gl

using fake_gl::Fn;
using fake_gl::record;

// The signatures are those of the real headers, with their C linkage.
void glClear(GLbitfield mask) {
    record(Fn::Clear, mask);
}
void glLoadIdentity() {
    record(Fn::LoadIdentity);
}
void glFrustum(GLdouble l, GLdouble r, GLdouble b, GLdouble t, GLdouble n, GLdouble f) {
    record(Fn::Frustum, l, r, b, t, n, f);
}
void glTranslatef(GLfloat x, GLfloat y, GLfloat z) {
    record(Fn::Translatef, x, y, z);
}
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
    record(Fn::Rotatef, angle, x, y, z);
}
void glPushMatrix() {
    record(Fn::PushMatrix);
}
void glPopMatrix() {
    record(Fn::PopMatrix);
}
void glPolygonMode(GLenum face, GLenum mode) {
    record(Fn::PolygonMode, face, mode);
}
void glBegin(GLenum mode) {
    record(Fn::Begin, mode);
}
void glEnd() {
    record(Fn::End);
}
void glColor3f(GLfloat r, GLfloat g, GLfloat b) {
    record(Fn::Color3f, r, g, b);
}
void glVertex3f(GLfloat x, GLfloat y, GLfloat z) {
    record(Fn::Vertex3f, x, y, z);
}
void glEnable(GLenum cap) {
    record(Fn::Enable, cap);
}
void glutSwapBuffers() {
    record(Fn::SwapBuffers);
}
