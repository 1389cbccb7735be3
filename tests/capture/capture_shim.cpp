// capture_shim.cpp - preloaded into varnelle-capture: the seams its tests
// reach the machine through. Each is off unless its variable is set:
//
//   VARNELLE_SHIM_PROCESSORS=N     the process may run on processors 0 to N - 1
//   VARNELLE_SHIM_CONTEXTS=FILE    the GL contexts made, written to FILE at exit
//   VARNELLE_SHIM_READS=FILE       the frames read back (glReadPixels), likewise
//   VARNELLE_SHIM_FAIL_CONTEXT=K   the Kth eglCreateContext fails (K+: it and every later one)
//   VARNELLE_SHIM_THREADS=N        at most N threads besides the main one at once;
//                                  pthread_create fails with EAGAIN past that
//   VARNELLE_SHIM_NO_TMPFILE=1     open(O_TMPFILE) fails with EOPNOTSUPP, as on a
//                                  file system without unnamed files
//   VARNELLE_SHIM_FILE_LOG=FILE    each fsync and each naming (linkat, rename)
//                                  appended to FILE as "fsync INODE file|folder"
//                                  or "name INODE PATH"
//   VARNELLE_SHIM_FAIL_FSYNC=1     fsync of a regular file fails with EIO
//   VARNELLE_SHIM_SLOW_FSYNC=FILE  the first fsync of a regular file makes FILE,
//                                  then takes a second
//   VARNELLE_SHIM_SLOW_HIDDEN=FILE once the first hidden file (.varnelle-capture-*)
//                                  is made, by open or by linkat, FILE is made
//                                  and a whole second passes, however many
//                                  signals come meanwhile
//   VARNELLE_SHIM_SLOW_EXIT=FILE   as the process exits, before the exit handlers
//                                  that the program set before its first GL
//                                  context, FILE is made and a second passes
//   VARNELLE_SHIM_STARTS=FILE      a line appended to FILE each time the program
//                                  starts (an exec too): "LP_NUM_THREADS=VALUE",
//                                  or "LP_NUM_THREADS unset"
//   VARNELLE_SHIM_NO_RENDERERS=1   pthread_create fails with EAGAIN where the thread
//                                  would run in Mesa's driver (its renderers, and
//                                  the others it starts), as where other processes
//                                  took the threads a limit leaves; "first": only
//                                  in the program's first image, not once it has
//                                  started again in place (exec; the shim tells
//                                  them apart by VARNELLE_SHIM_IMAGE_OF, which it
//                                  sets to the pid)
//   VARNELLE_SHIM_RENDERERS=FILE   the threads that named themselves llvmpipe-N,
//                                  written to FILE at exit (by the last image)
//   VARNELLE_SHIM_CONTEXT_ENV=FILE at each eglCreateContext, a line appended to FILE
//                                  with VARNELLE_CAPTURE_AFRESH as the program's
//                                  environment has it then: "VARNELLE_CAPTURE_AFRESH=
//                                  VALUE", or "VARNELLE_CAPTURE_AFRESH unset"
//   VARNELLE_SHIM_NO_MEMORY_AFTER_CODING=1
//                                  the first operator new on a thread after each
//                                  vpx_codec_encode there throws bad_alloc, as
//                                  where memory runs out in a video's coding
//   VARNELLE_SHIM_PROC=DIR         /proc/meminfo, /proc/self/cgroup and
//                                  /proc/self/mountinfo are opened as DIR/meminfo,
//                                  DIR/cgroup and DIR/mountinfo, each where DIR has
//                                  it: another machine's memory and cgroups
//   VARNELLE_SHIM_CODERS=FILE      written to FILE at exit, "ALIVE HELD": the most
//                                  VP9 coders alive at once (from vpx_codec_enc_init
//                                  to vpx_codec_destroy), and the most frames any
//                                  coder held once its packets were taken (frames
//                                  given to vpx_codec_encode that no packet of
//                                  vpx_codec_get_cx_data has yet brought out)
#include <EGL/egl.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace {

template <typename F> F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long numberFrom(const char* variable, long otherwise) {
    const char* given = std::getenv(variable);
    return given ? std::strtol(given, nullptr, 10) : otherwise;
}

std::atomic<int> contexts{0}, contextCalls{0};
std::atomic<long> reads{0};
std::atomic<long> threadsAlive{0};
std::atomic<bool> slowed{false}, heldAtHidden{false};
std::atomic<long> renderersNamed{0};
// Whether this image of the process is not its first: an earlier one, with
// the same pid, started the shim.
bool laterImage = false;

void writeCount(const char* variable, long count) {
    if (const char* path = std::getenv(variable)) {
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%ld\n", count);
            std::fclose(f);
        }
    }
}

// Each start of the program, with the renderers Mesa will be told of unless
// the program says otherwise.
__attribute__((constructor)) void logStart() {
    // An exec keeps the pid, and the program passes its environment on.
    const char* earlier = std::getenv("VARNELLE_SHIM_IMAGE_OF");
    laterImage = earlier && std::strtol(earlier, nullptr, 10) == long(getpid());
    setenv("VARNELLE_SHIM_IMAGE_OF", std::to_string(getpid()).c_str(), 1);
    const char* path = std::getenv("VARNELLE_SHIM_STARTS");
    if (!path) {
        return;
    }
    if (std::FILE* f = std::fopen(path, "a")) {
        const char* given = std::getenv("LP_NUM_THREADS");
        if (given) {
            std::fprintf(f, "LP_NUM_THREADS=%s\n", given);
        } else {
            std::fprintf(f, "LP_NUM_THREADS unset\n");
        }
        std::fclose(f);
    }
}

// The VP9 coders, for VARNELLE_SHIM_CODERS: each one's frames given and
// brought out, by its context.
struct CoderFrames {
    long given = 0, out = 0;
};
std::mutex codersMutex;
std::map<const void*, CoderFrames>* coders = nullptr; // made at the first, never freed
long codersAlive = 0, mostCodersAlive = 0, mostFramesHeld = 0;

bool countsCoders() {
    return std::getenv("VARNELLE_SHIM_CODERS") != nullptr;
}

// The coder's counts, or none; under codersMutex.
CoderFrames* coderOf(const void* ctx) {
    if (!coders) {
        return nullptr;
    }
    const auto found = coders->find(ctx);
    return found == coders->end() ? nullptr : &found->second;
}

void writeCoders() {
    if (const char* path = std::getenv("VARNELLE_SHIM_CODERS")) {
        std::lock_guard<std::mutex> lock(codersMutex);
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%ld %ld\n", mostCodersAlive, mostFramesHeld);
            std::fclose(f);
        }
    }
}

// Writes the counts when the process ends normally, as the capture does.
struct Report {
    ~Report() {
        writeCount("VARNELLE_SHIM_CONTEXTS", contexts.load());
        writeCount("VARNELLE_SHIM_READS", reads.load());
        writeCount("VARNELLE_SHIM_RENDERERS", renderersNamed.load());
        writeCoders();
    }
} report;

// Appends "WHAT INODE REST" to the log, in one write, so that the threads'
// lines do not mix.
void logLine(const char* what, unsigned long long inode, const char* rest) {
    const char* path = std::getenv("VARNELLE_SHIM_FILE_LOG");
    if (!path) {
        return;
    }
    char line[4200];
    const int n = std::snprintf(line, sizeof line, "%s %llu %s\n", what, inode, rest);
    using Open = int (*)(const char*, int, ...);
    static const auto openReal = real<Open>("open");
    const int fd = openReal(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && n > 0 && std::size_t(n) < sizeof line) {
        ssize_t ignored = write(fd, line, std::size_t(n));
        (void)ignored;
    }
    if (fd >= 0) {
        close(fd);
    }
}

bool refusesTmpfile(int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE && std::getenv("VARNELLE_SHIM_NO_TMPFILE");
}

// `path`, or the file that stands for it in VARNELLE_SHIM_PROC's folder.
const char* procPath(const char* path, std::string& standIn) {
    const char* folder = std::getenv("VARNELLE_SHIM_PROC");
    if (!folder || !path) {
        return path;
    }
    for (const auto& [real, name] :
         {std::pair<const char*, const char*>{"/proc/meminfo", "meminfo"},
          {"/proc/self/cgroup", "cgroup"},
          {"/proc/self/mountinfo", "mountinfo"}}) {
        if (std::strcmp(path, real) == 0) {
            standIn = std::string(folder) + "/" + name;
            return access(standIn.c_str(), F_OK) == 0 ? standIn.c_str() : path;
        }
    }
    return path;
}

bool takesMode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

void makeMarker(const char* path) {
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fclose(f);
    }
}

// The first hidden file made holds the thread that made it a whole second,
// with the handlers running as signals come.
void holdAtHiddenFile(const char* path) {
    const char* marker = std::getenv("VARNELLE_SHIM_SLOW_HIDDEN");
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    if (!marker || std::strncmp(name, ".varnelle-capture-", 18) != 0 ||
        heldAtHidden.exchange(true)) {
        return;
    }
    makeMarker(marker);
    timespec left{1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct Start {
    void* (*routine)(void*);
    void* argument;
};

void* runCounted(void* start) {
    const Start s = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    void* result = s.routine(s.argument);
    --threadsAlive;
    return result;
}

} // namespace

// Setting an affinity still goes to the kernel, which refuses a set of
// processors that are not there: the capture then leaves the thread where it is.
extern "C" int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    const long count = numberFrom("VARNELLE_SHIM_PROCESSORS", -1);
    if (count < 0) {
        using Get = int (*)(pid_t, size_t, cpu_set_t*);
        static const auto get = real<Get>("sched_getaffinity");
        return get(pid, size, set);
    }
    CPU_ZERO_S(size, set);
    for (long cpu = 0; cpu < count; ++cpu) {
        CPU_SET_S(cpu, size, set);
    }
    return 0;
}

namespace {

// Registered with the first context, so that it runs before the exit
// handlers set up earlier.
void slowExit() {
    if (const char* marker = std::getenv("VARNELLE_SHIM_SLOW_EXIT")) {
        makeMarker(marker);
        sleep(1); // a signal cuts it short
    }
}

} // namespace

extern "C" EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share,
                                       const EGLint* attributes) {
    using Create = EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
    static const auto create = real<Create>("eglCreateContext");
    static const bool slowing =
        std::getenv("VARNELLE_SHIM_SLOW_EXIT") && std::atexit(slowExit) == 0;
    (void)slowing;
    if (const char* path = std::getenv("VARNELLE_SHIM_CONTEXT_ENV")) {
        if (std::FILE* f = std::fopen(path, "a")) {
            const char* mark = std::getenv("VARNELLE_CAPTURE_AFRESH");
            std::fprintf(
                f, mark ? "VARNELLE_CAPTURE_AFRESH=%s\n" : "VARNELLE_CAPTURE_AFRESH unset\n", mark);
            std::fclose(f);
        }
    }
    const int call = ++contextCalls;
    const long failing = numberFrom("VARNELLE_SHIM_FAIL_CONTEXT", 0);
    const char* given = std::getenv("VARNELLE_SHIM_FAIL_CONTEXT");
    const bool onward = given && *given && given[std::strlen(given) - 1] == '+';
    if (failing > 0 && (call == failing || (onward && call > failing))) {
        return EGL_NO_CONTEXT;
    }
    const EGLContext made = create(display, config, share, attributes);
    if (made != EGL_NO_CONTEXT) {
        ++contexts;
    }
    return made;
}

extern "C" void glReadPixels(int x, int y, int width, int height, unsigned format, unsigned type,
                             void* pixels) {
    using Read = void (*)(int, int, int, int, unsigned, unsigned, void*);
    static const auto read = real<Read>("glReadPixels");
    ++reads;
    read(x, y, width, height, format, type, pixels);
}

namespace {

bool inMesasDriver(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname) {
        return false;
    }
    const char* slash = std::strrchr(info.dli_fname, '/');
    const char* base = slash ? slash + 1 : info.dli_fname;
    const std::size_t n = std::strlen(base);
    return (n > 7 && std::strcmp(base + n - 7, "_dri.so") == 0) ||
           std::strncmp(base, "libgallium", 10) == 0;
}

// Whether Mesa's driver starts the thread: its start routine lies there
// (swrast_dri.so and the other names of Mesa 22's one driver file, or the
// libgallium of later ones), or, where a sanitizer's runtime stands between
// and starts it with a routine of its own, one of the callers does.
bool startedByMesa(void* (*routine)(void*)) {
    if (inMesasDriver(reinterpret_cast<const void*>(routine))) {
        return true;
    }
    void* callers[8];
    const int n = backtrace(callers, 8);
    for (int i = 0; i < n; ++i) {
        if (inMesasDriver(callers[i])) {
            return true;
        }
    }
    return false;
}

bool refusesRenderers() {
    const char* given = std::getenv("VARNELLE_SHIM_NO_RENDERERS");
    return given && (std::strcmp(given, "first") != 0 || !laterImage);
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = real<Create>("pthread_create");
    if (refusesRenderers() && startedByMesa(routine)) {
        return EAGAIN;
    }
    const long limit = numberFrom("VARNELLE_SHIM_THREADS", -1);
    if (limit < 0) {
        return create(thread, attributes, routine, argument);
    }
    if (threadsAlive.fetch_add(1) >= limit) {
        --threadsAlive;
        return EAGAIN;
    }
    auto* start = new (std::nothrow) Start{routine, argument};
    const int e = start ? create(thread, attributes, runCounted, start) : EAGAIN;
    if (e != 0) {
        delete start;
        --threadsAlive;
    }
    return e;
}

// llvmpipe's renderers name themselves as they start.
extern "C" int pthread_setname_np(pthread_t thread, const char* name) {
    using Name = int (*)(pthread_t, const char*);
    static const auto setName = real<Name>("pthread_setname_np");
    if (std::strncmp(name, "llvmpipe-", 9) == 0) {
        ++renderersNamed;
    }
    return setName(thread, name);
}

// Every name glibc opens by: the capture's code calls open, fortified or not.
// `parameters` and `arguments` are lists with their parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define SHIM_OPEN(name, parameters, arguments)                                                     \
    extern "C" int name parameters {                                                               \
        using Open = int(*) parameters;                                                            \
        static const auto open = real<Open>(#name);                                                \
        mode_t mode = 0;                                                                           \
        if (takesMode(flags)) {                                                                    \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = va_arg(args, mode_t);                                                           \
            va_end(args);                                                                          \
        }                                                                                          \
        if (refusesTmpfile(flags)) {                                                               \
            errno = EOPNOTSUPP;                                                                    \
            return -1;                                                                             \
        }                                                                                          \
        std::string standIn;                                                                       \
        path = procPath(path, standIn);                                                            \
        const int fd = open arguments;                                                             \
        if (fd >= 0 && (flags & O_CREAT)) {                                                        \
            const int e = errno;                                                                   \
            holdAtHiddenFile(path);                                                                \
            errno = e;                                                                             \
        }                                                                                          \
        return fd;                                                                                 \
    }
// NOLINTEND(bugprone-macro-parentheses)
// clang-format off
SHIM_OPEN(open,     (const char* path, int flags, ...),          (path, flags, mode))
SHIM_OPEN(open64,   (const char* path, int flags, ...),          (path, flags, mode))
SHIM_OPEN(openat,   (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
SHIM_OPEN(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
// clang-format on

namespace {
// Set on a thread as libvpx has coded a frame there, taken by the next
// operator new.
thread_local bool justCoded = false;
} // namespace

extern "C" vpx_codec_err_t vpx_codec_enc_init_ver(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface,
                                                  const vpx_codec_enc_cfg_t* config,
                                                  vpx_codec_flags_t flags, int version) {
    using Init = vpx_codec_err_t (*)(vpx_codec_ctx_t*, vpx_codec_iface_t*,
                                     const vpx_codec_enc_cfg_t*, vpx_codec_flags_t, int);
    static const auto init = real<Init>("vpx_codec_enc_init_ver");
    const vpx_codec_err_t e = init(ctx, iface, config, flags, version);
    if (e == VPX_CODEC_OK && countsCoders()) {
        std::lock_guard<std::mutex> lock(codersMutex);
        if (!coders) {
            coders = new std::map<const void*, CoderFrames>;
        }
        (*coders)[ctx] = CoderFrames{};
        mostCodersAlive = std::max(mostCodersAlive, ++codersAlive);
    }
    return e;
}

extern "C" vpx_codec_err_t vpx_codec_destroy(vpx_codec_ctx_t* ctx) {
    using Destroy = vpx_codec_err_t (*)(vpx_codec_ctx_t*);
    static const auto destroy = real<Destroy>("vpx_codec_destroy");
    const vpx_codec_err_t e = destroy(ctx);
    if (e == VPX_CODEC_OK && countsCoders()) {
        std::lock_guard<std::mutex> lock(codersMutex);
        if (coders && coders->erase(ctx) > 0) {
            --codersAlive;
        }
    }
    return e;
}

extern "C" const vpx_codec_cx_pkt_t* vpx_codec_get_cx_data(vpx_codec_ctx_t* ctx,
                                                           vpx_codec_iter_t* iter) {
    using Take = const vpx_codec_cx_pkt_t* (*)(vpx_codec_ctx_t*, vpx_codec_iter_t*);
    static const auto take = real<Take>("vpx_codec_get_cx_data");
    const vpx_codec_cx_pkt_t* packet = take(ctx, iter);
    if (countsCoders()) {
        std::lock_guard<std::mutex> lock(codersMutex);
        if (CoderFrames* c = coderOf(ctx)) {
            if (packet && packet->kind == VPX_CODEC_CX_FRAME_PKT) {
                ++c->out;
            } else if (!packet) {
                mostFramesHeld = std::max(mostFramesHeld, c->given - c->out);
            }
        }
    }
    return packet;
}

extern "C" vpx_codec_err_t vpx_codec_encode(vpx_codec_ctx_t* ctx, const vpx_image_t* image,
                                            vpx_codec_pts_t pts, unsigned long duration,
                                            vpx_enc_frame_flags_t flags, unsigned long deadline) {
    using Encode = vpx_codec_err_t (*)(vpx_codec_ctx_t*, const vpx_image_t*, vpx_codec_pts_t,
                                       unsigned long, vpx_enc_frame_flags_t, unsigned long);
    static const auto encode = real<Encode>("vpx_codec_encode");
    const vpx_codec_err_t e = encode(ctx, image, pts, duration, flags, deadline);
    if (e == VPX_CODEC_OK && image && countsCoders()) {
        std::lock_guard<std::mutex> lock(codersMutex);
        if (CoderFrames* c = coderOf(ctx)) {
            ++c->given;
        }
    }
    justCoded = std::getenv("VARNELLE_SHIM_NO_MEMORY_AFTER_CODING") != nullptr;
    return e;
}

void* operator new(std::size_t size) {
    if (justCoded) {
        justCoded = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

extern "C" int fsync(int fd) {
    using Sync = int (*)(int);
    static const auto sync = real<Sync>("fsync");
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    const bool file = known && S_ISREG(st.st_mode);
    if (file && std::getenv("VARNELLE_SHIM_FAIL_FSYNC")) {
        errno = EIO;
        return -1;
    }
    if (const char* marker = std::getenv("VARNELLE_SHIM_SLOW_FSYNC")) {
        if (file && !slowed.exchange(true)) {
            makeMarker(marker);
            sleep(1);
        }
    }
    const int result = sync(fd);
    if (result == 0 && known) {
        logLine("fsync", st.st_ino, file ? "file" : "folder");
    }
    return result;
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    using Link = int (*)(int, const char*, int, const char*, int);
    static const auto link = real<Link>("linkat");
    const int result = link(fromDir, from, toDir, to, flags);
    struct stat st {};
    if (result == 0 && fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        logLine("name", st.st_ino, to);
    }
    if (result == 0) {
        holdAtHiddenFile(to);
    }
    return result;
}

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto rename = real<Rename>("rename");
    const int result = rename(from, to);
    struct stat st {};
    if (result == 0 && lstat(to, &st) == 0) {
        logLine("name", st.st_ino, to);
    }
    return result;
}
