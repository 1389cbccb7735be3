// recorder.cpp - an LD_PRELOAD interposer that records the GL and GLUT calls
// the unmodified varnelle makes, for the window tests
//
// Settings, from the environment:
//   VARNELLE_RECORD=FILE        where the record goes (nothing is recorded without it)
//   VARNELLE_RECORD_STEPS=N     end the process through exit(0) after N idle steps
//   VARNELLE_RECORD_FREEZE=N    after N idle steps, stop calling the program's idle
//   VARNELLE_RECORD_DUMP=N      write out every call of the first frame drawn after
//                               N steps (a repaint, for N = 0)
//   VARNELLE_RECORD_PAUSE=N     after every N idle steps, stop the process with
//                               SIGSTOP; it goes on when it is sent SIGCONT
//
// Record lines (record_format.h writes the frame and mark lines, and the
// harness reads them with the same definitions):
//   call NAME ARGS...           a start-up or registration call of the program;
//                               glutInit's ARGS are the arguments it was given
//   argv ARG...                 the arguments left after glutInit took its own
//   frame N step S SOURCE cubes C vertices V hash H
//                               presented frame N (from 0) after S idle steps;
//                               SOURCE is idle, or repaint when the window library
//                               called the display routine itself; C quads begun,
//                               V vertices, H an FNV-1a hash of all its calls.
//                               Written once the swap has returned and the X
//                               server has processed it, so a grab taken after
//                               reading the line shows this frame or a later one
//   mark KIND ARGS... frames F  the program has handled an event, when F frames
//                               had been presented; every frame from index F on
//                               was drawn after it:
//                                 viewport X Y W H  the window library set the
//                                                   viewport (after a resize)
//                                 key K             the keyboard routine got K
//                                 frozen S          the first idle not stepped
//                                 paused S          about to stop after S steps
//   dump NAME ARGS...           one call of the dumped frame
//   exit                        the exit hooks are running
//
// Only calls made from the program's own code are recorded: those from inside
// the window library are passed through unseen.
#include "testkit/fnv1a.h"
#include "testkit/gl_calls.h"
#include "testkit/record_format.h"

#include <GL/glut.h>
#include <GL/glx.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <initializer_list>
#include <link.h>
#include <string>
#include <unistd.h>

namespace {

std::FILE* out = nullptr;
long stepLimit = -1;
long freezeAt = -1;
long dumpAfter = -1;
long pauseEvery = -1;

long steps = 0;
long frames = 0;
bool inIdle = false;
bool inRepaint = false;
bool dumpDone = false;
bool frozenMarked = false;

Fnv1a frameHash;
long frameCubes = 0;
long frameVertices = 0;

void (*programIdle)() = nullptr;
void (*programDisplay)() = nullptr;
void (*programKeyboard)(unsigned char, int, int) = nullptr;

long envNumber(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : -1;
}

void onExit() {
    if (out) {
        std::fputs("exit\n", out);
        std::fflush(out);
    }
}

__attribute__((constructor)) void start() {
    // Above the standard descriptors, so that where the program was started
    // with one closed, the record does not take its place.
    const char* path = std::getenv("VARNELLE_RECORD");
    const int file = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    const int above = file >= 0 ? fcntl(file, F_DUPFD_CLOEXEC, 3) : -1;
    if (file >= 0) {
        close(file);
    }
    out = above >= 0 ? fdopen(above, "w") : nullptr;
    stepLimit = envNumber("VARNELLE_RECORD_STEPS");
    freezeAt = envNumber("VARNELLE_RECORD_FREEZE");
    dumpAfter = envNumber("VARNELLE_RECORD_DUMP");
    pauseEvery = envNumber("VARNELLE_RECORD_PAUSE");
}

struct Range {
    std::uintptr_t begin = UINTPTR_MAX, end = 0;
    bool contains(std::uintptr_t a) const { return a >= begin && a < end; }
};

struct Search {
    std::uintptr_t inside; // an address of the object sought; 0 for the executable
    Range range;
};

// The addresses of a loaded object's segments.
Range loadedRange(std::uintptr_t inside) {
    Search search{inside, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            Range r;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                    r.begin = std::min(r.begin, start);
                    r.end = std::max(r.end, start + ph.p_memsz);
                }
            }
            // The executable is the first object listed.
            if (s->inside == 0 || r.contains(s->inside)) {
                s->range = r;
                return 1;
            }
            return 0;
        },
        &search);
    return search.range;
}

// True when the interposed function was called from the program's own code.
// A call that the program makes last in a routine is a tail jump, which returns
// straight to the routine's caller: for the callbacks, that is this
// recorder's wrapper, so its own code counts as the program's too. Calls from
// inside the window library do not count.
bool fromProgram(void* caller) {
    static const Range program = loadedRange(0);
    static const Range self = loadedRange(reinterpret_cast<std::uintptr_t>(&loadedRange));
    const auto address = reinterpret_cast<std::uintptr_t>(caller);
    return program.contains(address) || self.contains(address);
}

template <typename F> F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definition of the named function, looked up once. The macros here
// paste names and parameter lists, which cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define REAL(name)                                                                                 \
    ([] {                                                                                          \
        static const auto next = real<decltype(&name)>(#name);                                     \
        return next;                                                                               \
    }())

// Adds one drawing call to the frame being built: its id (from 1, in the
// list's order) and its recorded values.
void note(const char* name, int id, std::initializer_list<double> args) {
    frameHash.addValue(id);
    for (double a : args) {
        frameHash.addValue(a);
    }
    if (out && !dumpDone && steps == dumpAfter) {
        std::fprintf(out, "dump %s", name);
        for (double a : args) {
            std::fprintf(out, " %.9g", a);
        }
        std::fputc('\n', out);
    }
}

enum class CallId {
#define VARNELLE_RECORDER_ID(id, ...) id,
    VARNELLE_DRAWING_CALLS(VARNELLE_RECORDER_ID)
#undef VARNELLE_RECORDER_ID
};

// What a drawing call adds to the frame's counts.
void count(CallId id) {
    frameCubes += id == CallId::Begin;
    frameVertices += id == CallId::Vertex3f;
}

void logCall(const std::string& line) {
    if (out) {
        std::fprintf(out, "call %s\n", line.c_str());
        std::fflush(out);
    }
}

// An event handled before frame `frames` was drawn.
void mark(const std::string& what) {
    if (out) {
        testkit::writeMark(out, what, frames);
        std::fflush(out);
    }
}

void recordingIdle() {
    if (freezeAt >= 0 && steps >= freezeAt) {
        if (!frozenMarked) {
            frozenMarked = true;
            mark("frozen " + std::to_string(steps));
        }
        // Frozen: the picture stays as it is; only repaints draw.
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
        return;
    }
    ++steps;
    inIdle = true;
    programIdle();
    inIdle = false;
    if (stepLimit >= 0 && steps >= stepLimit) {
        std::exit(0);
    }
    if (pauseEvery > 0 && steps % pauseEvery == 0) {
        mark("paused " + std::to_string(steps));
        raise(SIGSTOP);
    }
}

void recordingKeyboard(unsigned char key, int x, int y) {
    mark("key " + std::to_string(key));
    programKeyboard(key, x, y);
}

// Not a tail call, so that the program's calls return here and count as its own.
void recordingDisplay() {
    inRepaint = true;
    programDisplay();
    inRepaint = false;
}

// A registration by the program: logged, and the program's callback kept in
// `kept` while the recorder's own goes to the window library in its place.
// One from inside the library passes through.
template <typename Callback>
void replaceCallback(void (*registration)(Callback), bool fromTheProgram, const char* name,
                     Callback callback, Callback& kept, Callback recorders) {
    if (!fromTheProgram) {
        registration(callback);
        return;
    }
    logCall(name);
    kept = callback;
    registration(callback ? recorders : nullptr);
}

} // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

void glutInit(int* argc, char** argv) {
    const bool mine = fromProgram(CALLER);
    if (mine) {
        std::string given = "glutInit";
        for (int i = 1; i < *argc; ++i) {
            given += std::string(" ") + argv[i];
        }
        logCall(given);
    }
    REAL(glutInit)(argc, argv);
    if (mine && out) {
        std::fputs("argv", out);
        for (int i = 1; i < *argc; ++i) {
            std::fprintf(out, " %s", argv[i]);
        }
        std::fputc('\n', out);
        std::fflush(out);
    }
}

void glutInitDisplayMode(unsigned int mode) {
    if (fromProgram(CALLER)) {
        logCall("glutInitDisplayMode " + std::to_string(mode));
    }
    REAL(glutInitDisplayMode)(mode);
}

void glutInitWindowPosition(int x, int y) {
    if (fromProgram(CALLER)) {
        logCall("glutInitWindowPosition " + std::to_string(x) + " " + std::to_string(y));
    }
    REAL(glutInitWindowPosition)(x, y);
}

void glutInitWindowSize(int w, int h) {
    if (fromProgram(CALLER)) {
        logCall("glutInitWindowSize " + std::to_string(w) + " " + std::to_string(h));
    }
    REAL(glutInitWindowSize)(w, h);
}

int glutCreateWindow(const char* title) {
    if (fromProgram(CALLER)) {
        logCall(std::string("glutCreateWindow ") + title);
    }
    return REAL(glutCreateWindow)(title);
}

void glutDisplayFunc(void (*f)()) {
    replaceCallback(REAL(glutDisplayFunc), fromProgram(CALLER), "glutDisplayFunc", f,
                    programDisplay, recordingDisplay);
}

void glutIdleFunc(void (*f)()) {
    replaceCallback(REAL(glutIdleFunc), fromProgram(CALLER), "glutIdleFunc", f, programIdle,
                    recordingIdle);
}

void glutKeyboardFunc(void (*f)(unsigned char, int, int)) {
    replaceCallback(REAL(glutKeyboardFunc), fromProgram(CALLER), "glutKeyboardFunc", f,
                    programKeyboard, recordingKeyboard);
}

// Called by the window library's default reshape: the viewport follows the
// window.
void glViewport(GLint x, GLint y, GLsizei w, GLsizei h) {
    mark("viewport " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
         std::to_string(h));
    REAL(glViewport)(x, y, w, h);
}

void glutMainLoop() {
    if (fromProgram(CALLER)) {
        logCall("glutMainLoop");
        // Registered after the scene's own exit hook, so it runs before it.
        std::atexit(onExit);
    }
    REAL(glutMainLoop)();
}

void glutSwapBuffers() {
    const bool mine = fromProgram(CALLER);
    REAL(glutSwapBuffers)();
    if (mine && out) {
        // The picture reaches the server through the program's own connection:
        // once it has answered, every later request from any client sees it.
        if (Display* d = glXGetCurrentDisplay()) {
            XSync(d, False);
        }
        testkit::writeFrame(out, frames, steps,
                            inIdle      ? "idle"
                            : inRepaint ? "repaint"
                                        : "other",
                            frameCubes, frameVertices,
                            static_cast<unsigned long long>(frameHash.get()));
        std::fflush(out);
        ++frames;
        dumpDone = dumpDone || steps == dumpAfter;
        frameHash.reset();
        frameCubes = 0;
        frameVertices = 0;
    }
}

// The other registrations and requests: logged, so that the tests see every
// one the program makes.
#define LOGGED_ONLY(ret, name, params, args)                                                       \
    ret name params {                                                                              \
        if (fromProgram(CALLER)) {                                                                 \
            logCall(#name);                                                                        \
        }                                                                                          \
        return REAL(name) args;                                                                    \
    }

LOGGED_ONLY(void, glutReshapeFunc, (void (*f)(int, int)), (f))
LOGGED_ONLY(void, glutMouseFunc, (void (*f)(int, int, int, int)), (f))
LOGGED_ONLY(void, glutMotionFunc, (void (*f)(int, int)), (f))
LOGGED_ONLY(void, glutPassiveMotionFunc, (void (*f)(int, int)), (f))
LOGGED_ONLY(void, glutVisibilityFunc, (void (*f)(int)), (f))
LOGGED_ONLY(void, glutTimerFunc, (unsigned int ms, void (*f)(int), int v), (ms, f, v))
LOGGED_ONLY(int, glutCreateMenu, (void (*f)(int)), (f))
LOGGED_ONLY(void, glutPostRedisplay, (), ())

// Drawing calls: counted and hashed into the frame, and passed on.
#define VARNELLE_RECORDER_WRAPPER(id, function, params, args, recorded)                            \
    void function params {                                                                         \
        if (fromProgram(CALLER)) {                                                                 \
            count(CallId::id);                                                                     \
            note(#function, int(CallId::id) + 1, {VARNELLE_LIST recorded});                        \
        }                                                                                          \
        REAL(function) args;                                                                       \
    }
VARNELLE_DRAWING_CALLS(VARNELLE_RECORDER_WRAPPER)
#undef VARNELLE_RECORDER_WRAPPER
// NOLINTEND(bugprone-macro-parentheses)

void glEnable(GLenum cap) {
    if (fromProgram(CALLER)) {
        logCall("glEnable " + std::to_string(cap));
    }
    REAL(glEnable)(cap);
}

} // extern "C"
