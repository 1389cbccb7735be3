// output_file.h - a file that appears whole or not at all
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace capture {

// Installs the handlers that remove unfinished files on SIGINT, SIGTERM and
// SIGHUP and then end the process with status 128 + the signal, and ignores
// SIGPIPE so that a closed pipe is a write error. Call once, before any file.
void installSignalCleanup();

// A buffered output. A regular file (or a name that does not exist yet) is
// written to a temporary file in its directory and renamed over the name by
// commit; until then, and after any failure, the name keeps what it had. "-"
// is standard output, and a name that is not a regular file (a device such as
// /dev/null, a FIFO) is written in place, for it cannot be replaced.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile(); // discards an uncommitted file
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with `error` set ("cannot create NAME: reason").
    bool open(const std::string& name, std::string& error);
    // Buffers and writes; false once any write has failed.
    bool write(const void* data, std::size_t size);
    // Flushes, syncs, closes and renames into place; false with `error` set.
    bool commit(std::string& error);
    // Closes, and removes the temporary file.
    void discard();

    const std::string& name() const { return finalName; }
    bool failed() const { return failure != 0; }
    // "cannot write NAME: reason", once a write has failed.
    std::string writeError() const;

  private:
    bool writeAll(const unsigned char* data, std::size_t size);
    bool flush();

    std::string finalName;
    std::string tempName; // empty when written in place
    int fd = -1;
    bool ownsFd = false;
    int slot = -1;   // in the signal handler's list of files to remove
    int failure = 0; // errno of the first failed write
    std::vector<unsigned char> buffer;
};

} // namespace capture
