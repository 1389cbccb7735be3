// gl_facts.cpp - prints what this machine's GL is, as the capture's tests
// need it, found apart from the tool through EGL with no window system:
//   gl_facts largest     the largest framebuffer side it draws: the least of
//                        its largest renderbuffer and viewport
//   gl_facts renderers   the renderer threads llvmpipe starts (as
//                        LP_NUM_THREADS and the processors have it), counted
//                        once a frame is read back, in which each takes part;
//                        0 where the GL is not llvmpipe
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A context made current on Mesa's surfaceless platform, or the default
// display; false where there is none.
bool makeContext() {
    const auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = platformDisplay ? platformDisplay(EGL_PLATFORM_SURFACELESS_MESA,
                                                           EGL_DEFAULT_DISPLAY, nullptr)
                                         : EGL_NO_DISPLAY;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
            std::fprintf(stderr, "gl_facts: no EGL display\n");
            return false;
        }
    }
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_DONT_CARE,
                             EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglBindAPI(EGL_OPENGL_API) || !eglChooseConfig(display, wanted, &config, 1, &count) ||
        count < 1) {
        std::fprintf(stderr, "gl_facts: no desktop OpenGL\n");
        return false;
    }
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        std::fprintf(stderr, "gl_facts: no context\n");
        return false;
    }
    return true;
}

int largestSide() {
    GLint renderbuffer = 0, viewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    return std::min({renderbuffer, viewport[0], viewport[1]});
}

int namedRenderers() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* e = tasks ? readdir(tasks) : nullptr) {
        const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (std::FILE* f = e->d_name[0] != '.' ? std::fopen(comm.c_str(), "r") : nullptr) {
            char name[32] = {};
            count += std::fgets(name, sizeof name, f) && std::strncmp(name, "llvmpipe-", 9) == 0;
            std::fclose(f);
        }
    }
    if (tasks) {
        closedir(tasks);
    }
    return count;
}

int renderers() {
    GLuint framebuffer = 0, colour = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 256, 256);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    glViewport(0, 0, 256, 256);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    static unsigned char pixels[256 * 256 * 4];
    glReadPixels(0, 0, 256, 256, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    return namedRenderers();
}

} // namespace

int main(int argc, char** argv) {
    const std::string asked = argc == 2 ? argv[1] : "";
    if (asked != "largest" && asked != "renderers") {
        std::fprintf(stderr, "usage: gl_facts largest|renderers\n");
        return 2;
    }
    if (!makeContext()) {
        return 1;
    }
    std::printf("%d\n", asked == "largest" ? largestSide() : renderers());
    return 0;
}
