// swap_counter.cpp - an LD_PRELOAD counter of presented frames, for bench/fps
//
// Settings, from the environment:
//   VARNELLE_FPS_OUT=FILE     where the one result line goes
//   VARNELLE_FPS_FRAMES=N     frames to time after the first (default 1000)
//   VARNELLE_FPS_T0=NS        CLOCK_MONOTONIC just before the program was started
//
// Result: "frames N seconds S startup T swap W", written when the process ends
// itself through exit(0) after the first swap and N more: S is the time from
// the end of the first swap to the end of the last, T the time from the start
// to the end of the first swap (both seconds), W the share of S spent inside
// the swaps.
#include <GL/glut.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

long swaps = 0;
double firstEnd = 0, inSwaps = 0;

long setting(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

} // namespace

extern "C" void glutSwapBuffers() {
    static const auto next = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "glutSwapBuffers"));
    static const long frames = setting("VARNELLE_FPS_FRAMES", 1000);
    const double start = now();
    next();
    const double end = now();
    if (swaps++ == 0) {
        firstEnd = end;
        return;
    }
    inSwaps += end - start;
    if (swaps <= frames) {
        return;
    }
    if (const char* path = std::getenv("VARNELLE_FPS_OUT")) {
        if (std::FILE* f = std::fopen(path, "w")) {
            const double launched = double(setting("VARNELLE_FPS_T0", 0)) * 1e-9;
            std::fprintf(f, "frames %ld seconds %.6f startup %.6f swap %.4f\n", frames,
                         end - firstEnd, launched > 0 ? firstEnd - launched : -1.0,
                         inSwaps / (end - firstEnd));
            std::fclose(f);
        }
    }
    std::exit(0);
}
