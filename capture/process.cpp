// process.cpp - the capture as a process: its standard descriptors, its
// signals, what it says, its restart
#include "capture/process.h"

#include "capture/options.h"
#include "capture/proc_status.h"
#include "capture/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace capture {

namespace {

// The cleanup signal that came, or 0. Written by the handler and read on
// every thread: a handler may only write an atomic that is lock-free.
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<const void*>::is_always_lock_free);
std::atomic<int> discarded{0}; // unfinished outputs removed
bool outputWasClosed = false;  // descriptor 1, at the start
// The cleanup signals that were ignored when the process started (nohup's
// SIGHUP, a shell's background job's SIGINT): they stay so, as those who
// ignored them expect. Set once, before any thread.
bool ignoredAtEntry[NSIG] = {};

// The run's one line (an error, or what ended it): claimed by whoever says
// it first, then said. Whoever finds it claimed waits for it to be said.
std::atomic<bool> lineClaimed{false}, lineSaid{false};
constexpr int SAYING_WAIT_MS = INTERRUPT_DEADLINE_MS; // for standard error to take it

// What ended the run, prepared before any signal can come, for a handler
// to write: by each cleanup signal, without and with the files removed.
constexpr std::size_t END_LINE_SIZE = 96;
char endLines[std::size(CLEANUP_SIGNALS)][2][END_LINE_SIZE];

// An end that reads the unfinished outputs has begun: no hidden name is
// made from now on.
std::atomic<bool> closing{false};
// A hidden name whose file an end saw, and so removed (or another end did).
std::atomic<bool> removedHidden{false};

// An unfinished output, where an end that cannot wait for a lock (a handler,
// the last resort) reads it: a slot is claimed, its name written whole, and
// only then published. An end holds a published slot, which then never
// changes again; the process ends soon after.
enum SlotState : int { FREE, CLAIMED, PUBLISHED, HELD };
struct Unfinished {
    std::atomic<int> state{FREE};
    std::atomic<const void*> owner{nullptr};
    // The thread that makes the hidden name, until it is made (0); -1 where
    // it was not, as the name may then be another's.
    std::atomic<pid_t> maker{0};
    char name[PATH_MAX] = {}; // "" for an unnamed file, which goes with the process
};
// Made as they are needed and never freed, so that a handler never reads
// one that has gone: far more than a capture has at once (a few frames in
// flight for each encoder, an encoder a processor).
constexpr std::size_t MOST_UNFINISHED = 4096;
std::atomic<Unfinished*> slots[MOST_UNFINISHED];
// How long an end waits for a hidden name that another thread is making.
constexpr int MAKING_WAIT_MS = 100;

void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr); // async-signal-safe
}

pid_t thisThread() {
    return pid_t(syscall(SYS_gettid)); // async-signal-safe
}

// A free slot, claimed; null where there is none to be had.
Unfinished* claimSlot() {
    for (std::atomic<Unfinished*>& slot : slots) {
        Unfinished* s = slot;
        if (!s) {
            auto* made = new (std::nothrow) Unfinished;
            if (!made) {
                return nullptr;
            }
            // Taken in order: the slots in use are the first ones, up to
            // the first null.
            if (slot.compare_exchange_strong(s, made)) {
                s = made;
            } else {
                delete made;
            }
        }
        int free = FREE;
        if (s->state.compare_exchange_strong(free, CLAIMED)) {
            return s;
        }
    }
    return nullptr;
}

// Frees the owner's slot, unless an end holds it.
void release(Unfinished* s) {
    s->owner = nullptr;
    int published = PUBLISHED;
    s->state.compare_exchange_strong(published, FREE);
}

// Removes the unfinished outputs, for an end that cannot wait for their
// owners: async-signal-safe. Whether any unfinished file was removed, an
// unnamed one with the process.
bool removeUnfinished() {
    closing = true;
    bool unnamed = false;
    const pid_t self = thisThread();
    for (std::atomic<Unfinished*>& slot : slots) {
        Unfinished* s = slot;
        if (!s) {
            break;
        }
        // A slot that is free, or whose name is still being written (its
        // maker has made nothing yet, and will make nothing now), is passed.
        int published = PUBLISHED;
        if (!s->state.compare_exchange_strong(published, HELD) && published != HELD) {
            continue;
        }
        if (s->name[0] == '\0') {
            unnamed = true;
            continue;
        }
        // A name being made on another thread is waited for; on this one,
        // which the handler interrupted, it is made already or never will be.
        for (int i = 0; i < MAKING_WAIT_MS && s->maker > 0 && s->maker != self; ++i) {
            sleepMs(1);
        }
        struct stat st;
        if (s->maker != -1 && lstat(s->name, &st) == 0) {
            removedHidden = true; // before it goes, for another end that says the line
            unlink(s->name);
        }
    }
    return unnamed || removedHidden || discarded > 0;
}

// The cleanup signals and SIGALRM: blocked on a thread while it says the
// run's line and ends, so that no handler there finds the line claimed by
// the very thread it interrupted; and in the handlers' masks.
sigset_t endingSignals() {
    sigset_t set = cleanupSignals();
    sigaddset(&set, SIGALRM);
    return set;
}

void blockEndingSignals(sigset_t* saved) {
    const sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, saved);
}

// Writes `size` bytes on standard error, waiting no longer than
// SAYING_WAIT_MS for it to take them (a reader that reads nothing):
// async-signal-safe.
void writeError(const char* text, std::size_t size) {
    while (size > 0) {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        const int ready = poll(&out, 1, SAYING_WAIT_MS);
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            return;
        }
        const ssize_t n = ready > 0 ? write(STDERR_FILENO, text, size) : 0;
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
        if (n > 0) {
            text += n;
            size -= std::size_t(n);
        }
    }
}

// Says the run's line, unless one was claimed: async-signal-safe, with the
// ending signals blocked on the calling thread. Where another thread claimed
// it, waits a while for it to be said.
void sayTheLine(const char* text, std::size_t size) {
    if (!lineClaimed.exchange(true)) {
        writeError(text, size);
        lineSaid = true;
        return;
    }
    for (int i = 0; i < 2 * SAYING_WAIT_MS && !lineSaid; ++i) {
        sleepMs(1);
    }
}

const char* endLine(int signal, bool removed) {
    for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
        if (CLEANUP_SIGNALS[i] == signal) {
            return endLines[i][removed ? 1 : 0];
        }
    }
    return endLines[1][removed ? 1 : 0]; // as for SIGTERM
}

void prepareEndLines() {
    for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
        const int signal = CLEANUP_SIGNALS[i];
        const char* word = signal == SIGINT   ? "interrupted"
                           : signal == SIGHUP ? "hung up"
                                              : "terminated";
        std::snprintf(endLines[i][0], END_LINE_SIZE, "%s: %s\n", PROGRAM_NAME, word);
        std::snprintf(endLines[i][1], END_LINE_SIZE, "%s: %s; unfinished files removed\n",
                      PROGRAM_NAME, word);
    }
}

// How the process ends by a signal: three ways, each for the promise it
// keeps, and all through dieBy, which dies by the signal itself, so that a
// shell sees how the program ended (a loop of captures stops at an
// interrupt).
//
//   way               taken by                      keeps
//   endIfInterrupted  main, once the capture has    one line of its own says what ended
//                     stopped; again at exit        the run, and that unfinished files
//                                                   were removed where any were (the
//                                                   capture's destructors removed them);
//                                                   a signal that comes as the process
//                                                   exits ends it by the signal too
//   endAtOnce         a second signal's handler;    the run ends at once at a second
//                     the deadline's timer          signal, and within INTERRUPT_DEADLINE_MS
//                     (SIGALRM), which the first    of the first whatever holds a thread
//                     signal's handler sets         up; what is unfinished is removed from
//                                                   the handler, the line said as above
//   endByClosedPipe   main, where standard          quietly, by SIGPIPE, as a shell expects
//                     output's reader went          of a pipe's writer
//
// The first two are async-signal-safe, and block the ending signals on the
// thread that takes them: a handler on another thread (the timer's, a second
// signal's) may run while main's end is under way, and then waits for its
// line.

[[noreturn]] void dieBy(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// Says what ended the run (unless a line was said), and dies by `signal`.
[[noreturn]] void endBy(int signal, bool removed) {
    blockEndingSignals(nullptr);
    const char* line = endLine(signal, removed);
    sayTheLine(line, std::strlen(line));
    dieBy(signal);
}

[[noreturn]] void endAtOnce(int signal) {
    blockEndingSignals(nullptr);
    endBy(signal, removeUnfinished());
}

// The deadline's timer: SIGALRM once INTERRUPT_DEADLINE_MS have passed.
void onAlarm(int) {
    if (const int signal = pending) {
        endAtOnce(signal);
    }
}

// SIGALRM handled by onAlarm, whatever the process was given for it: from
// the outset, so that one the process was given before any signal (pending,
// or from a timer left running across the exec) ends nothing, and again as
// the deadline is set. sigaction is async-signal-safe.
void handleAlarm() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onAlarm;
    action.sa_mask = endingSignals();
    sigaction(SIGALRM, &action, nullptr);
}

// Sets the deadline's timer, from the first signal's handler, so that it
// counts from the signal however busy the threads are (a frame of 16384 x
// 16384 takes seconds to draw and code). SIGALRM is handled (onAlarm), and
// unblocked on the main thread, since the outset, which every thread but the
// main one's end keeps. setitimer is a system call of its own (as alarm,
// which POSIX lists, but to the microsecond).
void setTheDeadline() {
    itimerval timer{};
    timer.it_value.tv_sec = INTERRUPT_DEADLINE_MS / 1000;
    timer.it_value.tv_usec = suseconds_t(INTERRUPT_DEADLINE_MS % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// The first signal is only recorded, and sets the deadline: the capture sees
// it between frames and in a write it interrupts, and stops as after an
// error. Any after it ends the process at once, by itself.
void onSignal(int signal) {
    const int saved = errno;
    int none = 0;
    if (!pending.compare_exchange_strong(none, signal)) {
        endAtOnce(signal);
    }
    setTheDeadline();
    errno = saved;
}

} // namespace

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open takes the lowest free descriptor: this one.
            if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
                _exit(1);
            }
            outputWasClosed = outputWasClosed || fd == STDOUT_FILENO;
        }
    }
}

bool sayOnStandardOutput(const std::string& text) {
    const bool written =
        std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (written && !outputWasClosed) {
        return true;
    }
    sayError(std::string("cannot write standard output: ") +
             std::strerror(outputWasClosed ? EBADF : errno));
    return false;
}

void sayError(const std::string& message) {
    const std::string line = std::string(PROGRAM_NAME) + ": " + message + "\n";
    sigset_t saved;
    blockEndingSignals(&saved);
    // An interrupt that came first is what is said, as the process ends.
    if (pending == 0) {
        sayTheLine(line.data(), line.size());
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void installSignalCleanup() {
    prepareEndLines();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    // No SA_RESTART: a write blocked on a pipe returns, and the capture
    // stops. No SA_RESETHAND: a second signal ends the process through the
    // handler, which removes what it can first. None of the others comes
    // while a handler runs.
    action.sa_flags = 0;
    action.sa_mask = endingSignals();
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction was;
        ignoredAtEntry[s] = sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
        if (!ignoredAtEntry[s]) {
            sigaction(s, &action, nullptr);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // After the other exit handlers (Mesa's among them), as it is set first.
    std::atexit(endIfInterrupted);
    handleAlarm(); // before SIGALRM is unblocked, as one may be pending
    // Before any thread, which keeps the mask of the thread that starts it.
    const sigset_t set = endingSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool interrupted() {
    return pending != 0;
}

bool noteUnfinished(const void* owner, const std::string& hiddenName) {
    const bool named = !hiddenName.empty();
    if (named && closing) {
        return false;
    }
    Unfinished* s = claimSlot();
    // None to be had, or a name that no file can have: the next capture in
    // the folder removes what an end leaves.
    if (!s || hiddenName.size() >= sizeof s->name) {
        if (s) {
            s->state = FREE;
        }
        return true;
    }
    std::memcpy(s->name, hiddenName.c_str(), hiddenName.size() + 1);
    s->owner = owner;
    s->maker = named ? thisThread() : 0;
    s->state = PUBLISHED;
    // An end that began as it was written may not have seen it: nothing is
    // made, and it waits for no maker.
    if (named && closing) {
        s->maker = -1;
        release(s);
        return false;
    }
    return true;
}

void noteMade(const void* owner, bool made) {
    const pid_t self = thisThread();
    for (std::atomic<Unfinished*>& slot : slots) {
        Unfinished* s = slot;
        if (!s) {
            return;
        }
        const int state = s->state;
        if ((state == PUBLISHED || state == HELD) && s->owner == owner && s->maker == self) {
            s->maker = made ? 0 : -1;
            if (!made) {
                release(s);
            }
            return;
        }
    }
}

void noteFinished(const void* owner) {
    for (std::atomic<Unfinished*>& slot : slots) {
        Unfinished* s = slot;
        if (!s) {
            return;
        }
        if (s->owner == owner) {
            release(s);
        }
    }
}

void noteDiscarded() {
    ++discarded;
}

void endIfInterrupted() {
    if (const int signal = pending) {
        endBy(signal, discarded > 0);
    }
}

namespace {

constexpr char AFRESH_MARK[] = "VARNELLE_CAPTURE_AFRESH";
bool startedAfresh = false; // this image was started by startAfresh, in this process

// What an exec of `path` would fail for, found beforehand: its error, or empty.
std::string cannotRun(const char* path, int mode) {
    if (access(path, mode) == 0) {
        return "";
    }
    return std::string("cannot run ") + path + " again: " + std::strerror(errno);
}

} // namespace

void takeAfreshMark() {
    if (const char* mark = std::getenv(AFRESH_MARK)) {
        char* end = nullptr;
        const long pid = std::strtol(mark, &end, 10);
        startedAfresh = end != mark && *end == '\0' && pid == long(getpid());
        unsetenv(AFRESH_MARK);
    }
}

bool startAfresh(std::string& error) {
    if (startedAfresh) {
        error = "it had started again already";
        return false;
    }
    std::vector<std::string> words;
    if (!commandLine(words, error)) {
        return false;
    }
    const std::string program = programGivenToTheLoader();
    error = cannotRun("/proc/self/exe", X_OK);
    if (error.empty() && !program.empty()) {
        error = cannotRun(program.c_str(), R_OK);
    }
    if (!error.empty()) {
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Blocked across the exec, a signal that comes stays pending for the new
    // image, which unblocks it once its handlers are in place.
    const sigset_t set = cleanupSignals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    if (pending == 0) {
        tellLlvmpipe(0);
        setenv(AFRESH_MARK, std::to_string(getpid()).c_str(), 1);
        execv("/proc/self/exe", argv.data());
        error = std::string("cannot run /proc/self/exe again: ") + std::strerror(errno);
        unsetenv(AFRESH_MARK);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return false;
}

void endByClosedPipe() {
    dieBy(SIGPIPE);
}

} // namespace capture
