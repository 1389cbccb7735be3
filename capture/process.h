// process.h - the capture as a process: its standard descriptors, its signals
// and the hidden files they remove, its threads
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <thread>

namespace capture {

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were
// closed), so that no file the tool opens takes their place. Call first.
void openStandardDescriptors();

// Installs the handlers for SIGINT, SIGTERM and SIGHUP: they remove the hidden
// names registered below, say on one line what was interrupted, and end the
// process by that signal. Ignores SIGPIPE and SIGXFSZ, so that a closed pipe
// or a file-size limit is a write error. Call once, before any file or thread.
void installSignalCleanup();

// Whether a status line (the progress bar) is on the terminal without its
// newline, so that an interrupt's message starts on a line of its own.
void setStatusLineOpen(bool open);

// Standard output's reader has gone (a write to it failed with EPIPE).
void noteClosedStandardOutput();
bool standardOutputClosed();
// Ends the process as a shell expects of a program whose output pipe was
// closed: quietly, by SIGPIPE.
[[noreturn]] void endByClosedPipe();

// A change to the names on disk that the signal handler must see whole or not
// at all: while one lasts, the cleanup signals are blocked on this thread, and
// a handler running on another waits for it to end before it looks. Holds no
// lock and allocates nothing inside, so that a handler which interrupted a
// thread in the middle of malloc cannot wait on it for ever. A thread that
// starts one once the process is ending waits there for its end.
class NameChange {
  public:
    NameChange();
    ~NameChange();
    NameChange(const NameChange&) = delete;
    NameChange& operator=(const NameChange&) = delete;

  private:
    sigset_t saved; // the thread's signal mask before
};

// Inside a NameChange. A hidden name that the handler removes: registered
// before the file has it (-1 when the path is too long or every slot is
// taken), released once the name is gone or has become the file's own.
int registerHidden(const char* path);
// The slot's copy of the path, for mkostemp to fill in where it stands.
char* hiddenPath(int slot);
void releaseHidden(int slot);
// Outputs begun and not yet in place (+1 when one is opened, -1 when it is
// put in place or discarded): the handler's message says whether unfinished
// files were removed.
void countUnfinished(int change);

// The number on the line `field` of /proc/self/status (e.g. "Threads:"),
// read in `base`; false where the kernel does not show it.
bool statusField(const char* field, int base, unsigned long& value);

// Starts `body` on a new thread. False where no thread can be started, as
// under a limit on processes (ulimit -u, a container's pids limit).
bool startThread(std::thread& thread, std::function<void()> body);

// How many more threads the process may start at once, up to `wanted`: found
// by starting them, as the limits that count them (ulimit -u, a container's
// pids limit, the kernel's own) cannot all be read. They have ended, and no
// longer count, when it returns.
int threadsAvailable(int wanted);

// The message for a thread that could not be started where one was needed.
std::string threadLimitMessage();

} // namespace capture
