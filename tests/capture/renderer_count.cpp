// renderer_count.cpp - prints how many renderer threads this machine's
// llvmpipe starts, as LP_NUM_THREADS and the processors have it: a frame is
// drawn and read back, in which every renderer takes part, and the threads
// named llvmpipe-N are counted then (none where the GL is not llvmpipe)
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each thread of the process has a folder in /proc/self/task, whose comm file holds the thread's
// name and a newline. Gives 0 if the list cannot be opened.
int namedRenderers() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* e = tasks ? readdir(tasks) : nullptr) {
        const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
        // Passes over "." and ".."; a thread that ended since it was listed has no file to open
        // and is not counted.
        if (std::FILE* f = e->d_name[0] != '.' ? std::fopen(comm.c_str(), "r") : nullptr) {
            char name[32] = {};
            // Only the first 9 characters are compared, so llvmpipe-0 and llvmpipe-12 each add 1.
            count += std::fgets(name, sizeof name, f) && std::strncmp(name, "llvmpipe-", 9) == 0;
            std::fclose(f);
        }
    }
    if (tasks) {
        closedir(tasks);
    }
    return count;
}

} // namespace

int main() {
    const auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = platformDisplay ? platformDisplay(EGL_PLATFORM_SURFACELESS_MESA,
                                                           EGL_DEFAULT_DISPLAY, nullptr)
                                         : EGL_NO_DISPLAY;
    // Left out, EGL_SURFACE_TYPE would default to window configs, which a display without surfaces
    // need not have.
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_DONT_CARE,
                             EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The order matters: the display is initialized before its configs are asked for, and desktop
    // OpenGL is bound before the context is made, as EGL's default is OpenGL ES. eglChooseConfig
    // can succeed with no match, hence the count's check.
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) ||
        !eglBindAPI(EGL_OPENGL_API) || !eglChooseConfig(display, wanted, &config, 1, &configs) ||
        configs < 1) {
        std::fprintf(stderr, "renderer_count: no desktop OpenGL through EGL\n");
        return 1;
    }
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        std::fprintf(stderr, "renderer_count: no context\n");
        return 1;
    }
    // With no surface there is no default framebuffer to draw to, so a renderbuffer takes the
    // frame.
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
    // Returns only once the clear is finished, so the threads are counted after the drawing, with
    // the context still alive.
    glReadPixels(0, 0, 256, 256, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    std::printf("%d\n", namedRenderers());
    return 0;
}
