// output_file.h - a file that appears whole or not at all
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace capture {

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were
// closed), so that no file the tool opens takes their place. Call first.
void openStandardDescriptors();

// Installs the handlers that remove unfinished files on SIGINT, SIGTERM and
// SIGHUP and then end the process by that signal, and ignores SIGPIPE and
// SIGXFSZ so that a closed pipe or a file-size limit is a write error. Call
// once, before any file.
void installSignalCleanup();

// Whether a status line (the progress bar) is on the terminal without its
// newline, so that an interrupt's message starts on a line of its own.
void setStatusLineOpen(bool open);

// A buffered output, under the rule that the manual page states:
// - A name that is a symbolic link is written through to the link's target.
// - A regular file, or a name that does not exist yet, is written to an unnamed
//   file in the target's folder (a hidden temporary one where the file system
//   has no unnamed files) and put in place by commit, in one step. Until then,
//   and after any failure or death, the name keeps what it had. A file that is
//   replaced keeps its mode, and its owner and group where the process may
//   give them.
// - "-" is standard output, and a target that is not a regular file (a device
//   such as /dev/null, a FIFO) is written in place, for it cannot be replaced.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile(); // discards an uncommitted file
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with `error` set ("cannot create NAME: reason"). Everything that
    // can be known before writing is checked here, so that a long capture
    // does not fail at its end.
    bool open(const std::string& name, std::string& error);
    // Buffers and writes; false once any write has failed.
    bool write(const void* data, std::size_t size);
    // Flushes, syncs, closes and puts the file in place; false with `error` set.
    bool commit(std::string& error);
    // Closes, and removes the unfinished file.
    void discard();

    const std::string& name() const { return finalName; }
    bool failed() const { return failure != 0; }
    // "cannot write NAME: reason", once a write has failed.
    std::string writeError() const;
    // Bytes written so far.
    unsigned long long size() const { return written + buffer.size(); }

  private:
    bool writeAll(const unsigned char* data, std::size_t size);
    bool flush();
    bool createNamed(const std::string& folder, std::string& error);
    bool linkInPlace(std::string& error);

    std::string finalName; // as given, for messages
    std::string target;    // where the file lands: the name with its links followed
    std::string tempName;  // a named temporary file while it has one
    int fd = -1;
    bool ownsFd = false;
    bool inPlace = false; // a device, a FIFO or standard output
    bool unnamed = false; // an O_TMPFILE file, not yet linked
    int slot = -1;        // in the signal handler's list of files to remove
    int failure = 0;      // errno of the first failed write
    unsigned long long written = 0;
    std::vector<unsigned char> buffer;
};

} // namespace capture
