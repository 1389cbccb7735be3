// offscreen_gl.cpp - a desktop GL context with no window system
#include "capture/offscreen_gl.h"

#include "capture/proc_status.h"
#include "render/frame.h"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace capture {

namespace {

bool hasExtension(const char* list, const char* name) {
    if (!list) {
        return false;
    }
    const std::size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) {
            return true;
        }
    }
    return false;
}

// An initialised display: the surfaceless platform where the client offers
// it, else the default display. EGL_NO_DISPLAY when neither works.
EGLDisplay openDisplay() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (hasExtension(client, "EGL_MESA_platform_surfaceless")) {
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay) {
            EGLDisplay d =
                getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) {
                return d;
            }
        }
    }
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) {
        return d;
    }
    return EGL_NO_DISPLAY;
}

} // namespace

namespace {

// The process's threads that llvmpipe's renderers have named; -1 where the
// kernel does not show them.
int namedRenderers() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) {
        return -1;
    }
    int count = 0;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (std::FILE* f = std::fopen(path.c_str(), "re")) {
            char name[32] = {};
            if (std::fgets(name, sizeof name, f) && std::strncmp(name, "llvmpipe-", 9) == 0) {
                ++count;
            }
            std::fclose(f);
        }
    }
    closedir(tasks);
    return count;
}

} // namespace

bool renderersStarted(int renderers, unsigned long before, const Stop& stop) {
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (renderers <= 0 || !name || std::strncmp(name, "llvmpipe", 8) != 0) {
        return true;
    }
    unsigned long now = 0;
    if (before > 0 && statusField("Threads:", 10, now) && now < before + renderers) {
        return false;
    }
    for (int waited = 0; waited < 1000 && !stop(); ++waited) {
        const int named = namedRenderers();
        if (named < 0) {
            return false;
        }
        if (named >= renderers) {
            return true;
        }
        usleep(1000);
    }
    return stop(); // and the capture ends by it
}

bool renderersCountable() {
    unsigned long threads = 0;
    return statusField("Threads:", 10, threads) && namedRenderers() >= 0;
}

bool OffscreenGl::create(std::string& error) {
    EGLDisplay d = openDisplay();
    if (d == EGL_NO_DISPLAY) {
        error = "no EGL display: neither Mesa's surfaceless platform nor a default display";
        return false;
    }
    display = d;
    if (!eglBindAPI(EGL_OPENGL_API)) {
        error = "EGL offers no desktop OpenGL";
        return false;
    }
    const EGLint configWanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
                                   EGL_DONT_CARE, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(d, configWanted, &config, 1, &count) || count < 1) {
        error = "EGL has no configuration for desktop OpenGL";
        return false;
    }
    const EGLint contextWanted[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                    EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    EGLContext c = eglCreateContext(d, config, EGL_NO_CONTEXT, contextWanted);
    if (c == EGL_NO_CONTEXT) {
        error = "cannot create an OpenGL compatibility context through EGL";
        return false;
    }
    context = c;
    if (!eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c)) {
        error = "cannot make an OpenGL context current without a surface";
        return false;
    }
    GLint renderbuffer = 0, viewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    limit = std::min({int(renderbuffer), int(viewport[0]), int(viewport[1])});
    if (limit <= 0) {
        error = "the OpenGL context has no framebuffer objects";
        return false;
    }
    return true;
}

OffscreenGl::~OffscreenGl() {
    if (display) {
        if (framebuffer) {
            glDeleteFramebuffers(1, &framebuffer);
            glDeleteRenderbuffers(1, &colour);
            glDeleteRenderbuffers(1, &depth);
        }
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context) {
            eglDestroyContext(display, context);
        }
        // The display is left initialised: terminating it unloads Mesa's
        // driver, whose caches would then look like leaks of an unknown
        // module to LeakSanitizer and valgrind. The process ends right after.
    }
}

bool OffscreenGl::setSize(int w, int h, std::string& error) {
    width = w;
    height = h;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    // Depth alone: the program never uses a stencil, and llvmpipe clears a
    // depth-stencil word's depth around the stencil it keeps, value by value,
    // where it fills a depth-only buffer's words whole (a 2048 x 2048 frame's
    // drawing took a tenth more processor time). The depth's 24 bits are the
    // window's, so the depth test decides every pixel as the window's does.
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    bool failed = glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE;
    bool outOfMemory = false;
    // GL keeps a flag an error kind: read them all.
    for (GLenum e; (e = glGetError()) != GL_NO_ERROR;) {
        failed = true;
        outOfMemory = outOfMemory || e == GL_OUT_OF_MEMORY;
    }
    if (failed) {
        error = "cannot make a " + std::to_string(w) + "x" + std::to_string(h) + " framebuffer";
        if (outOfMemory) {
            error += ": out of memory (is the address space limited? see ulimit -v)";
        }
        return false;
    }
    // What the window has after start-up: the viewport covers it (the window
    // library's default reshape) and the program's start-up state.
    glViewport(0, 0, w, h);
    applyStartupState();
    // Mesa rasterises a window's framebuffer upside down relative to a
    // framebuffer object; drawing the picture flipped makes the two agree
    // pixel for pixel. The program itself never touches the projection.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glScalef(1.0f, -1.0f, 1.0f);
    glMatrixMode(GL_MODELVIEW);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    return true;
}

// RGBA is the framebuffer's own layout, which Mesa copies out as it is: for
// RGB it packs every pixel on this thread, the drawing's, at twice the cost.
void OffscreenGl::read(std::uint8_t* pixels) const {
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

} // namespace capture
