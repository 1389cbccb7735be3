// processors_shim.cpp - preloaded into varnelle-capture: the process seems to
// have VARNELLE_SHIM_PROCESSORS processors, and the GL contexts it makes are
// counted into the file VARNELLE_SHIM_CONTEXTS at exit
#include <EGL/egl.h>
#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> contexts{0};

// Writes the count when the process ends normally, as the capture does.
struct Report {
    ~Report() {
        if (const char* path = std::getenv("VARNELLE_SHIM_CONTEXTS")) {
            if (std::FILE* f = std::fopen(path, "w")) {
                std::fprintf(f, "%d\n", contexts.load());
                std::fclose(f);
            }
        }
    }
} report;

} // namespace

// Processors 0 to N - 1. Setting an affinity still goes to the kernel, which
// refuses a set of processors that are not there: the capture then leaves the
// thread where it is.
extern "C" int sched_getaffinity(pid_t, size_t size, cpu_set_t* set) {
    const char* given = std::getenv("VARNELLE_SHIM_PROCESSORS");
    const long count = given ? std::strtol(given, nullptr, 10) : 1;
    CPU_ZERO_S(size, set);
    for (long cpu = 0; cpu < count; ++cpu) {
        CPU_SET_S(cpu, size, set);
    }
    return 0;
}

extern "C" EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share,
                                       const EGLint* attributes) {
    using Create = EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "eglCreateContext"));
    const EGLContext made = real(display, config, share, attributes);
    if (made != EGL_NO_CONTEXT) {
        ++contexts;
    }
    return made;
}
