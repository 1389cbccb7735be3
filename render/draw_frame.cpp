// draw_frame.cpp - one frame of the scene: clear, view set-up, the cubes
#include "render/frame.h"

#include "sim/scene.h"

#include <GL/gl.h>

void setView() {
    // The program never leaves the model-view matrix, so the viewing volume
    // goes into it and the projection matrix stays the identity. The box is
    // centred 4 units in front of the eye, between the planes at 3 and 6.
    glLoadIdentity();
    glFrustum(-1.0, 1.0, -1.0, 1.0, 3.0, 6.0);
    glTranslatef(0.0f, 0.0f, -4.0f);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}

void drawFrame() {
    drawFrameOf(cubes);
}

void drawFrameOf(Cube* scene) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    setView();
    for (int i = 0; i < CUBE_COUNT; ++i) {
        scene[i].draw();
    }
}
