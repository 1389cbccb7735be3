// cube_draw.cpp - one cube as six flat-coloured quads
#include "sim/cube.h"

#include <GL/gl.h>

namespace {

struct Rgb {
    float r, g, b;
};

// A face's corners pick, per axis, the anchor side (0) or the far side (1):
// x + size, y + size, z - size.
struct Corner {
    int x, y, z;
};

struct Face {
    Rgb normal;
    Rgb dark; // while Spinning
    Corner corners[4];
};

// Front, back, top, bottom, left, right. Five dark colours are half the
// normal ones; the front face's is not.
constexpr Face FACES[6] = {
    {{0.2f, 0.7f, 0.6f}, {0.2f, 0.3f, 0.3f}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
    {{1.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.5f}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}},
    {{0.0f, 1.0f, 1.0f}, {0.0f, 0.5f, 0.5f}, {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}}},
    {{0.0f, 1.0f, 1.0f}, {0.0f, 0.5f, 0.5f}, {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}},
    {{1.0f, 0.5f, 0.0f}, {0.5f, 0.25f, 0.0f}, {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}}},
    {{0.5f, 0.7f, 0.3f}, {0.25f, 0.4f, 0.15f}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}},
};

} // namespace

void Cube::draw() {
    if (state == Gone) {
        return;
    }
    // All in single precision, from the stored fields.
    const float s = size;
    const float x = position.x;
    const float y = position.y;
    const float z = position.z;
    const float xs[2] = {x, x + s};
    const float ys[2] = {y, y + s};
    const float zs[2] = {z, z - s};

    glPushMatrix();
    // Turn about the axis (0, 1, 1) through the centre of the front face.
    glTranslatef(x + s / 2, y + s / 2, z);
    glRotatef(angle, 0.0f, 1.0f, 1.0f);
    glTranslatef(-x - s / 2, -y - s / 2, -z);

    glBegin(GL_QUADS);
    for (const Face& face : FACES) {
        glColor3f(face.normal.r, face.normal.g, face.normal.b);
        if (state == Spinning) {
            glColor3f(face.dark.r, face.dark.g, face.dark.b);
        }
        for (const Corner& c : face.corners) {
            glVertex3f(xs[c.x], ys[c.y], zs[c.z]);
        }
    }
    glEnd();
    glPopMatrix();
}
