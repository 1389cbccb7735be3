// start_up.cpp - the GL state that follows the window's creation
#include "render/frame.h"

#include <GL/gl.h>

void applyStartupState() {
    glEnable(GL_DEPTH_TEST); // needs a current context
}
