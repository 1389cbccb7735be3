// window_harness.cpp - runs the real varnelle on a private display
#include "testkit/window_harness.h"

#include "testkit/child_process.h"
#include "testkit/exit_status.h"
#include "testkit/poll_until.h"
#include "testkit/record_format.h"
#include "testkit/scratch_dir.h"
#include "testkit/test_env.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Asks the process to end with `signal`, and kills it if it has not ended
// within `graceMs`.
void stop(pid_t pid, int signal, int graceMs) {
    if (pid <= 0) {
        return;
    }
    kill(pid, signal);
    if (!pollUntil([pid] { return waitpid(pid, nullptr, WNOHANG) != 0; }, graceMs, 5)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

} // namespace

std::vector<std::pair<long, std::string>> Record::idleFrames() const {
    std::vector<std::pair<long, std::string>> out;
    for (const Frame& f : frames) {
        if (f.source == "idle") {
            out.emplace_back(f.step, f.hash);
        }
    }
    return out;
}

bool Record::heldAt(long step) const {
    const Mark* m = findMark("frozen", {std::to_string(step)});
    return m && m->frames > 0 && frames.size() >= std::size_t(m->frames) &&
           frames[m->frames - 1].step == step;
}

const Mark* Record::findMark(const std::string& kind, const std::vector<std::string>& args) const {
    for (const Mark& m : marks) {
        if (m.kind == kind && m.args == args) {
            return &m;
        }
    }
    return nullptr;
}

VirtualDisplay::VirtualDisplay(Server server) : server(server) {
    // In a sanitizer build, keep Mesa's driver mapped in this process too
    // (the X helpers load it through GLX), so that its leaks at exit keep a
    // name the suppressions match.
    if (*VARNELLE_DRI_PIN) {
        static void* const pinned = dlopen(VARNELLE_DRI_PIN, RTLD_NOW | RTLD_NODELETE);
        (void)pinned;
    }
    if (server == Server::Xvfb) {
        startXvfb();
    } else {
        startCompositor();
    }
}

void VirtualDisplay::startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    testkit::Command xvfb;
    xvfb.argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                 "-screen",   "0",          "1024x768x24",
                 "-nolisten", "tcp",        "-noreset"};
    xvfb.dieWithParent = true;
    xvfb.prepare = [&] { close(fds[0]); };
    pid = testkit::spawn(xvfb);
    close(fds[1]);
    // Xvfb picks a free display and writes its number once it is listening.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (pid > 0 && Clock::now() < deadline) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (poll(&p, 1, left) <= 0) {
            break;
        }
        char c;
        if (read(fds[0], &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            displayName = ":" + number;
            break;
        }
        number += c;
    }
    close(fds[0]);
}

// The compositor runs `announce` once it and Xwayland are up: sway from its
// configuration's exec line, mutter as its session command. The line lets
// this user's X clients in (the server wants an authority file otherwise;
// under sway as nobody, root's), then writes the sockets' names whole, by a
// rename.
void VirtualDisplay::startCompositor() {
    runtime = std::make_unique<testkit::ScratchDir>("varnelle-compositor");
    if (runtimeDir().empty()) {
        return;
    }
    const bool asNobody = server == Server::Sway && geteuid() == 0;
    const std::string me = std::to_string(asNobody ? 0 : geteuid());
    const std::string announce =
        "until xhost +si:localuser:$(getent passwd " + me +
        " | cut -d: -f1) >/dev/null 2>&1; "
        "do sleep 0.05; done; "
        "printf \"%s\\n%s\\n%s\\n\" \"$DISPLAY\" \"$WAYLAND_DISPLAY\" \"${SWAYSOCK:-}\" "
        ">\"$XDG_RUNTIME_DIR/session.part\" && "
        "mv \"$XDG_RUNTIME_DIR/session.part\" \"$XDG_RUNTIME_DIR/session\"";
    testkit::Command compositor;
    if (server == Server::Sway) {
        std::ofstream(runtimeDir() + "/config")
            << "xwayland force\n"
               "for_window [title=\"^Varnelle$\"] floating enable\n"
               "exec sh -c '"
            << announce << "'\n";
        constexpr uid_t NOBODY = 65534;
        if (asNobody && (chown(runtimeDir().c_str(), NOBODY, NOBODY) != 0 ||
                         chown((runtimeDir() + "/config").c_str(), NOBODY, NOBODY) != 0)) {
            return;
        }
        if (asNobody) {
            // The death signal goes with a change of user: setpriv sets it again.
            compositor.argv = {"setpriv",        "--reuid=65534",       "--regid=65534",
                               "--clear-groups", "--pdeathsig=SIGKILL", "--"};
        }
        compositor.argv.insert(compositor.argv.end(), {"sway", "-c", runtimeDir() + "/config"});
    } else {
        // mutter ends when its command does: the command lasts while this
        // process lives and until the destructor makes the file "end".
        const std::string lifeline = announce + "; while kill -0 " + std::to_string(getpid()) +
                                     " 2>/dev/null && [ ! -e \"$XDG_RUNTIME_DIR/end\" ]; "
                                     "do sleep 0.1; done";
        compositor.argv = {
            "dbus-run-session", "--", "mutter", "--headless", "--wayland", "--virtual-monitor",
            "1280x1024",        "--", "sh",     "-c",         lifeline};
    }
    compositor.stdoutTo = runtimeDir() + "/log";
    compositor.stderrTo = runtimeDir() + "/log";
    compositor.dieWithParent = true;
    compositor.ownGroup = true;
    compositor.prepare = [this] {
        setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
        setenv("HOME", runtimeDir().c_str(), 1); // for mutter's settings
        setenv("WLR_BACKENDS", "headless", 1);
        setenv("WLR_RENDERER", "pixman", 1);
        setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
            unsetenv(name);
        }
    };
    pid = testkit::spawn(compositor);
    const std::string session = runtimeDir() + "/session";
    if (pid <= 0 || !pollUntil(
                        [&] {
                            return access(session.c_str(), F_OK) == 0 ||
                                   waitpid(pid, nullptr, WNOHANG) != 0;
                        },
                        30000, 20)) {
        return;
    }
    std::istringstream names(testkit::readFile(session));
    std::string x;
    if (std::getline(names, x) && std::getline(names, waylandDisplay) &&
        std::getline(names, swaySocket) && !x.empty()) {
        displayName = x;
    }
}

bool VirtualDisplay::runClient(const std::vector<std::string>& argv,
                               const std::string& stdoutTo) const {
    testkit::Command client;
    client.argv = argv;
    client.stdoutTo = stdoutTo;
    client.stderrTo = runtimeDir() + "/client.log";
    client.prepare = [this] {
        setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
        setenv("WAYLAND_DISPLAY", waylandDisplay.c_str(), 1);
        setenv("SWAYSOCK", swaySocket.c_str(), 1);
        setenv("DISPLAY", displayName.c_str(), 1);
    };
    return testkit::exitedWith(testkit::run(client), 0);
}

const std::string& VirtualDisplay::runtimeDir() const {
    static const std::string none;
    return runtime ? runtime->path() : none;
}

std::string VirtualDisplay::log() const {
    return runtimeDir().empty() ? std::string()
                                : testkit::readFile(runtimeDir() + "/log") +
                                      testkit::readFile(runtimeDir() + "/client.log");
}

void VirtualDisplay::killServer() {
    stop(pid, SIGKILL, 0);
    pid = -1;
}

// SIGTERM first, so that the server removes its sockets and lock files;
// mutter is ended by its command, and anything left of its session (its bus)
// with the process group.
VirtualDisplay::~VirtualDisplay() {
    if (server == Server::Mutter && pid > 0) {
        std::ofstream(runtimeDir() + "/end").put('\n');
        if (!pollUntil([this] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 5000, 10)) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        kill(-pid, SIGKILL);
        pid = -1;
    }
    stop(pid, SIGTERM, 3000);
    // Then the runtime folder goes, with the compositor's files, sockets and
    // settings.
}

Program::Program(const VirtualDisplay& display, const Options& options)
    : folder("varnelle-window") {
    if (folder.path().empty()) {
        return; // nothing started: every wait on it fails
    }
    testkit::Command run;
    const bool ours = options.program.empty();
    run.argv = {ours ? VARNELLE_PROGRAM : options.program};
    run.argv.insert(run.argv.end(), options.args.begin(), options.args.end());
    run.stdoutTo = options.stdoutTo.value_or(folder / "stdout");
    run.stderrTo = folder / "stderr";
    run.dieWithParent = true;
    run.prepare = [&] {
        if (options.stdoutTo && options.stdoutTo->empty()) {
            close(STDOUT_FILENO);
        }
        const std::string displayValue = options.display.value_or(display.name());
        if (displayValue.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", displayValue.c_str(), 1);
        }
        giveLeakSuppressions(VARNELLE_LSAN_SUPPRESSIONS);
        // A sanitizer build's runtime (and the pinned driver) come first, in
        // this build's program.
        const char* first = "";
        if (ours) {
            first = VARNELLE_TEST_PRELOAD;
        }
        std::string recorder;
        if (options.record) {
            recorder = ours ? std::string(VARNELLE_RECORDER) : options.recorder;
        }
        if (!givePreload(first, recorder, folder / "recorder.so")) {
            _exit(126);
        }
        if (options.record) {
            setenv("VARNELLE_RECORD", (folder / "record").c_str(), 1);
            auto number = [](const char* name, long value) {
                if (value >= 0) {
                    setenv(name, std::to_string(value).c_str(), 1);
                }
            };
            number("VARNELLE_RECORD_STEPS", options.exitAfterSteps);
            number("VARNELLE_RECORD_FREEZE", options.freezeAfterSteps);
            number("VARNELLE_RECORD_DUMP", options.dumpStep);
            number("VARNELLE_RECORD_PAUSE", options.pauseEvery);
        }
    };
    pid = testkit::spawn(run);
}

// Then its folder goes, with what the program and the recorder wrote.
Program::~Program() {
    if (!status) {
        stop(pid, SIGKILL, 0);
    }
}

std::optional<int> Program::waitForExit(int timeoutMs) {
    pollUntil(
        [this] {
            int s = 0;
            if (!status && pid > 0 && waitpid(pid, &s, WNOHANG) == pid) {
                status = s;
            }
            return status || pid <= 0;
        },
        timeoutMs);
    return status;
}

bool Program::waitForStop(int timeoutMs) {
    bool stopped = false;
    pollUntil(
        [this, &stopped] {
            int s = 0;
            if (!status && pid > 0 && waitpid(pid, &s, WNOHANG | WUNTRACED) == pid) {
                if (WIFSTOPPED(s)) {
                    stopped = true;
                } else {
                    status = s;
                }
            }
            return stopped || status || pid <= 0;
        },
        timeoutMs);
    return stopped;
}

void Program::resume() {
    if (!status && pid > 0) {
        kill(pid, SIGCONT);
    }
}

bool Program::running() {
    return !waitForExit(0);
}

Record Program::record() const {
    Record r;
    std::string text = testkit::readFile(folder / "record");
    // The program may be half-way through a line.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words(line);
        if (w.empty()) {
            continue;
        }
        if (w[0] == "call") {
            r.calls.push_back(line.substr(5));
        } else if (w[0] == "argv") {
            r.argv.assign(w.begin() + 1, w.end());
        } else if (w[0] == "frame") {
            Frame f;
            if (testkit::readFrame(line, f)) {
                r.frames.push_back(f);
            }
        } else if (w[0] == "mark") {
            Mark m;
            if (testkit::readMark(w, m.kind, m.args, m.frames)) {
                r.marks.push_back(m);
            }
        } else if (w[0] == "dump") {
            r.dump.push_back(line.substr(5));
        } else if (w[0] == "exit") {
            r.exitHooksRan = true;
        }
    }
    return r;
}

bool Program::waitForRecord(const std::function<bool(const Record&)>& ready, int timeoutMs) const {
    return pollUntil([&] { return ready(record()); }, timeoutMs, 20);
}

std::string Program::output() const {
    return testkit::readFile(folder / "stdout");
}
std::string Program::errors() const {
    return testkit::readFile(folder / "stderr");
}

} // namespace harness
