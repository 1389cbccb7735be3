// window_harness.h - runs the real varnelle on a private display (Xvfb, or a compositor's
// Xwayland), for the window tests
#pragma once

#include "testkit/record_format.h"
#include "testkit/scratch_dir.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

enum class Server {
    Xvfb, // 1024x768x24, no TCP
    // sway headless (one 1280x720 output, no input devices) with Xwayland, in
    // a runtime folder of its own; as root it runs as nobody, since sway
    // refuses root, and lets root's X clients in. Varnelle's window floats
    // (as a tiling user's rule would make it) rather than being stretched.
    Sway,
    // GNOME's mutter headless (one 1280x1024 virtual monitor: room for the
    // window and its title bar at 100, 100) with Xwayland, on
    // a session bus of its own; it ends within a moment of the test process.
    Mutter,
};

// A private display server on a free display number, killed on destruction
// and also if the test process dies.
class VirtualDisplay {
  public:
    explicit VirtualDisplay(Server server = Server::Xvfb);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ok() const { return !displayName.empty(); }
    // Kills the server at once (SIGKILL), as a crash would.
    void killServer();
    const std::string& name() const { return displayName; } // ":N", the X display
    const char* serverName() const {
        return server == Server::Xvfb ? "Xvfb" : server == Server::Sway ? "sway" : "mutter";
    }
    // Runs a client of the compositor (grim, wtype, swaymsg; an X client of
    // its Xwayland such as wmctrl) to its end, its standard output into
    // `stdoutTo` when given: true where it exited with status 0.
    bool runClient(const std::vector<std::string>& argv, const std::string& stdoutTo = "") const;
    // What the server printed, for a failure's message.
    std::string log() const;

  private:
    void startXvfb();
    // sway or mutter, whose shell command writes the session's names into
    // the file "session" of the runtime folder once Xwayland takes clients.
    void startCompositor();

    Server server;
    pid_t pid = -1;
    std::string displayName;
    // A compositor's: its runtime folder (empty for Xvfb) and the names it
    // gave its sockets.
    const std::string& runtimeDir() const;
    std::unique_ptr<testkit::ScratchDir> runtime;
    std::string waylandDisplay, swaySocket;
};

// One presented frame, as the recorder saw it.
using Frame = testkit::FrameLine;

// An event that the program handled: a "mark" line of the recorder.
struct Mark {
    std::string kind;              // viewport, key, frozen or paused
    std::vector<std::string> args; // what the kind carries, e.g. X Y W H
    long frames = 0;               // frames presented before it was handled
};

// What the recorder wrote.
struct Record {
    std::vector<std::string> calls; // start-up and registration calls, in order
    std::vector<std::string> argv;  // arguments left after glutInit
    std::vector<Frame> frames;
    std::vector<std::string> dump; // the calls of the dumped frame
    std::vector<Mark> marks;
    bool exitHooksRan = false;

    long lastStep() const { return frames.empty() ? -1 : frames.back().step; }
    // The frames the program's idle callback drew, as (step, hash) pairs.
    std::vector<std::pair<long, std::string>> idleFrames() const;
    // The first mark of `kind` whose arguments are `args`, or null.
    const Mark* findMark(const std::string& kind, const std::vector<std::string>& args) const;
    // True once the program, frozen after `step`, has presented that step's
    // frame last (or a repaint of it, for step 0) and stopped stepping.
    bool heldAt(long step) const;
    // True once a frame drawn after `m` has been presented.
    bool presentedAfter(const Mark& m) const { return long(frames.size()) > m.frames; }
};

struct Options {
    std::vector<std::string> args;      // after the program name
    bool record = true;                 // preload the recorder
    long exitAfterSteps = -1;           // the recorder ends the process after these steps
    long freezeAfterSteps = -1;         // the recorder stops stepping after these
    long dumpStep = -1;                 // the recorder dumps the frame after this step
    long pauseEvery = -1;               // the recorder stops the process every N steps
    std::optional<std::string> display; // DISPLAY for the program; unset when empty
    // A file for standard output (such as /dev/full), in place of the one
    // output() reads; closed when empty.
    std::optional<std::string> stdoutTo;
    // Another build's program and recorder (both, or neither), to compare
    // builds; this build's sanitizer preloads are not given to them.
    std::string program, recorder;
};

// The real varnelle, started on a display. Killed on destruction if still running.
class Program {
  public:
    Program(const VirtualDisplay& display, const Options& options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The wait status once it has ended within the time, or nothing.
    std::optional<int> waitForExit(int timeoutMs);
    bool running();
    // True once the process has stopped itself (SIGSTOP) within the time.
    bool waitForStop(int timeoutMs);
    void resume(); // SIGCONT
    pid_t processId() const { return pid; }

    Record record() const;
    // Polls the record until `ready` holds or the time runs out.
    bool waitForRecord(const std::function<bool(const Record&)>& ready, int timeoutMs) const;

    std::string output() const; // stdout
    std::string errors() const; // stderr

  private:
    testkit::ScratchDir folder; // what the program and the recorder write
    pid_t pid = -1;
    std::optional<int> status;
};

} // namespace harness
