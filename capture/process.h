// process.h - the capture as a process: its standard descriptors, its signals
#pragma once

#include <string>

namespace capture {

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were
// closed), so that no file the tool opens takes their place. Call first.
void openStandardDescriptors();

// Writes the text of --help or --version on standard output: false, the
// error said, where it could not take it (a full disk) or was closed at the
// start.
bool sayOnStandardOutput(const std::string& text);

// Says `message` on standard error on a line of its own, after the tool's
// name (PROGRAM_NAME): every runtime error, every usage error (usageLine),
// the command line's too, and every end by a signal is said so, by this or
// by what it shares with the ends (a handler's too). A run says one such
// line: nothing more once one is said, and nothing here once a cleanup
// signal has come, whose line wins (it is said as the process ends).
void sayError(const std::string& message);

// Installs the handlers for SIGINT, SIGTERM and SIGHUP, all but any that was
// ignored when the process started (nohup's SIGHUP, a shell's background
// job's SIGINT), which stays ignored for the whole run, as whoever ignored it
// expects. The first of them that comes is only recorded, and sets the
// deadline below; any that comes after it ends the process at once, by
// itself. Ignores SIGPIPE and SIGXFSZ, so that a closed pipe or a file-size
// limit is a write error. Unblocks the handled three, so that one that came
// while an earlier image of the process had them blocked (startAfresh) is
// seen now, and SIGALRM, the deadline's, whatever mask the process was
// given: handled from now on, so that one it was given before any signal
// (pending, or from a timer left running) ends nothing. Call once, on the
// main thread, before any file or thread.
void installSignalCleanup();
// Whether one of them came: the capture then stops drawing, fails the write
// it interrupted, puts no further file in place, and its destructors remove
// what is unfinished. The deadline: where the process has not ended
// INTERRUPT_DEADLINE_MS after the signal (a thread held up in the driver, in
// a long frame, or opening a FIFO that nobody reads), a timer ends it from
// its handler: it removes the hidden files noted below, says
// endIfInterrupted's line unless a line was said, and ends the process by
// the signal (a second signal ends it so at once, by that second one).
bool interrupted();
constexpr int INTERRUPT_DEADLINE_MS = 500;
// An unfinished output of `owner`'s: an unnamed file (`hiddenName` empty),
// which goes with the process, or a hidden one, noted before it is made, so
// that an end that comes while it is made still removes it. Kept until
// noteFinished, where a handler reads it without a lock. False where the
// process is ending: then the hidden name is not to be made.
bool noteUnfinished(const void* owner, const std::string& hiddenName);
// The hidden name that `owner` noted last was made, or (`made` false) was
// not, and may be another's: then no end removes it.
void noteMade(const void* owner, bool made);
void noteFinished(const void* owner);
// An unfinished output was removed, for the message below.
void noteDiscarded();
// Where a cleanup signal came, once the capture has stopped: says on one
// line what ended it, and that unfinished files were removed where any were
// (unless a line was said already), and ends the process by that signal.
// Else returns. Run again at exit, for a signal that comes as the process
// exits. (process.cpp's table has each way the process ends by a signal.)
void endIfInterrupted();

// Takes the mark that startAfresh leaves for the image it starts out of the
// environment, and keeps whether it was this process's: a value that only
// an exec by this very process (the pid) can have left, so that one the
// user set, or one of another process, counts for nothing. Nothing the
// process runs sees the variable. Call first in main, before any thread or
// child.
void takeAfreshMark();

// Runs the program again in this process, from the start, as it was started
// (the command line the kernel was given, through the dynamic loader too
// where it was run with the program as its argument) and with
// LP_NUM_THREADS=0, so that Mesa starts no renderer threads (it then draws
// on the calling thread): for when it could not start those it was asked
// for, and would wait for them for ever. An exec ends every thread, stuck
// ones too; nothing may have been written yet. Once only: the new image
// finds the mark (takeAfreshMark). Needs /proc (the program and its command
// line), as counting the renderers does. Returns only where it could not:
// false with `error` set (what is missing is found before the exec where it
// can be), or where an interrupt came first.
bool startAfresh(std::string& error);

// Ends the process as a shell expects of a program whose output pipe was
// closed: quietly, by SIGPIPE.
[[noreturn]] void endByClosedPipe();

} // namespace capture
