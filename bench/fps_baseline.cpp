// fps_baseline.cpp - the most a window like the demo's can show: the same
// window, start-up and view as varnelle, and frames that draw no cube
#include "render/frame.h"

#include <GL/glut.h>

namespace {

// What display does around the cubes: clear, view, swap.
void emptyFrame() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    setView();
    glutSwapBuffers();
}

} // namespace

int main(int argc, char** argv) {
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowPosition(100, 100);
    glutInitWindowSize(640, 640);
    glutCreateWindow("Varnelle");
    applyStartupState();
    glutDisplayFunc(emptyFrame);
    glutIdleFunc(emptyFrame);
    glutMainLoop();
    return 0;
}
