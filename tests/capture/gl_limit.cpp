// gl_limit.cpp - prints the largest framebuffer side this machine's GL
// draws, as the capture's --size tests need it: the least of its largest
// renderbuffer and viewport, through EGL with no window system
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdio>

// Makes a desktop GL context with no surface, asks it for its limits and prints one number on
// standard output. A failed step prints its reason on standard error and exits with 1, so a script
// reading the output gets no number from it.
int main() {
    const auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = platformDisplay ? platformDisplay(EGL_PLATFORM_SURFACELESS_MESA,
                                                           EGL_DEFAULT_DISPLAY, nullptr)
                                         : EGL_NO_DISPLAY;
    // When the surfaceless platform is absent or its display will not initialize, the default
    // display is tried before giving up.
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
            std::fprintf(stderr, "gl_limit: no EGL display\n");
            return 1;
        }
    }
    // The surface type has to be named, since EGL otherwise looks for configs that can draw to
    // windows.
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_DONT_CARE,
                             EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig can succeed with no match, hence the count. The API bound here decides which
    // kind of context eglCreateContext makes.
    if (!eglBindAPI(EGL_OPENGL_API) || !eglChooseConfig(display, wanted, &config, 1, &count) ||
        count < 1) {
        std::fprintf(stderr, "gl_limit: no desktop OpenGL\n");
        return 1;
    }
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        std::fprintf(stderr, "gl_limit: no context\n");
        return 1;
    }
    GLint renderbuffer = 0, viewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    // A renderbuffer limit of 16384 with a viewport of 32768 by 32768 prints 16384.
    std::printf("%d\n", std::min({renderbuffer, viewport[0], viewport[1]}));
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    return 0;
}
