// gl_calls.h - the GL and GLUT entry points that the GL fake records and the
// window recorder interposes, as one X-macro list
#pragma once

// X(Id, function, parameters, arguments, recorded): `arguments` forwards the
// call, `recorded` lists the values kept (as doubles, in order). A new drawing
// call is one line here; both the fake and the recorder pick it up.
// clang-format off
#define VARNELLE_DRAWING_CALLS(X) \
    X(Clear,         glClear,          (GLbitfield mask),                                                         (mask),              (double(mask))) \
    X(LoadIdentity,  glLoadIdentity,   (),                                                                        (),                  ()) \
    X(Frustum,       glFrustum,        (GLdouble l, GLdouble r, GLdouble b, GLdouble t, GLdouble n, GLdouble f),  (l, r, b, t, n, f),  (l, r, b, t, n, f)) \
    X(Translatef,    glTranslatef,     (GLfloat x, GLfloat y, GLfloat z),                                         (x, y, z),           (x, y, z)) \
    X(Rotatef,       glRotatef,        (GLfloat angle, GLfloat x, GLfloat y, GLfloat z),                          (angle, x, y, z),    (angle, x, y, z)) \
    X(PushMatrix,    glPushMatrix,     (),                                                                        (),                  ()) \
    X(PopMatrix,     glPopMatrix,      (),                                                                        (),                  ()) \
    X(PolygonMode,   glPolygonMode,    (GLenum face, GLenum mode),                                                (face, mode),        (double(face), double(mode))) \
    X(Begin,         glBegin,          (GLenum mode),                                                             (mode),              (double(mode))) \
    X(End,           glEnd,            (),                                                                        (),                  ()) \
    X(Color3f,       glColor3f,        (GLfloat red, GLfloat green, GLfloat blue),                                (red, green, blue),  (red, green, blue)) \
    X(Vertex3f,      glVertex3f,       (GLfloat x, GLfloat y, GLfloat z),                                         (x, y, z),           (x, y, z))

// Calls outside a frame's drawing, which the recorder handles one by one and
// the fake records like the rest.
#define VARNELLE_OTHER_CALLS(X) \
    X(Enable,        glEnable,         (GLenum cap),                                                              (cap),               (double(cap))) \
    X(SwapBuffers,   glutSwapBuffers,  (),                                                                        (),                  ())
// clang-format on

// Unwraps a parenthesised list: VARNELLE_LIST (a, b) is a, b.
#define VARNELLE_LIST(...) __VA_ARGS__
