// output_file.h - a file that appears whole or not at all
#pragma once

#include "capture/stop.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace capture {

// What a file is told of the process it is written in, when it is made;
// each may be empty, as in a program that is never interrupted.
struct FileWatch {
    // Whether to stop (an interrupt): a write then fails as interrupted
    // (EINTR), and no file is put in place.
    Stop stopped;
    // A file begun: an unnamed one (`hidden` empty), or a hidden name told
    // before it is made, so that an end that cannot wait for the file (a
    // last resort) removes it even as it is made; false where the process is
    // ending, and then the name is not made. Then whether the name told last
    // was made, and once the file is no longer unfinished.
    std::function<bool(const void* file, const std::string& hidden)> begun;
    std::function<void(const void* file, bool made)> made;
    std::function<void(const void* file)> ended;
    // An unfinished file was removed.
    std::function<void()> discarded;
};

// A buffered output, under the rule that the manual page states:
// - A name that is a symbolic link is written through to the link's target.
// - A regular file, or a name that does not exist yet, is written to an unnamed
//   file in the target's folder (a hidden .varnelle-capture-XXXXXX where the
//   file system has no unnamed files) and put in place by commit, in one step.
//   Until then, and after any failure or death, the name keeps what it had. A
//   file that is replaced keeps its mode, and its owner and group where the
//   process may give them.
// - A hidden file is locked while its writer lives. One that a kill left
//   behind, which nobody holds, is removed by the first open in its folder.
// - "-" is standard output, and a target that is not a regular file (a device
//   such as /dev/null, a FIFO) is written in place, for it cannot be replaced.
class OutputFile {
  public:
    // Whether files can be made in the folder that `name` would be in: it
    // exists, is a folder and may be written to; false with `error` set
    // ("cannot create NAME: reason"). For the names of a sequence, which are
    // opened as their frames come.
    static bool folderTakes(const std::string& name, std::string& error);

    explicit OutputFile(FileWatch watch = {}) : watch(std::move(watch)) {}
    ~OutputFile(); // discards an uncommitted file
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with `error` set ("cannot create NAME: reason"). Everything that
    // can be known before writing is checked here, so that a long capture
    // does not fail at its end.
    bool open(const std::string& name, std::string& error);
    // Buffers and writes; false once any write has failed.
    bool write(const void* data, std::size_t size);
    // Whether what was written can be written over: a file that is put in
    // place, not a device, a pipe or standard output.
    bool rewritable() const { return fd >= 0 && !inPlace; }
    // Writes `size` bytes over what was written at `offset` (a header that is
    // only known at the end); false once any write has failed.
    bool rewrite(unsigned long long offset, const void* data, std::size_t size);
    // Flushes, syncs, puts the file in place and closes it; false with `error`
    // set, and the file discarded. The same as sync, then place.
    bool commit(std::string& error) { return sync(error) && place(error); }
    // Flushes and syncs the data, so that nothing is lost once it has a name.
    bool sync(std::string& error);
    // After sync: gives the file its name, closes it and syncs its folder.
    bool place(std::string& error);
    // Closes, and removes the unfinished file.
    void discard();

    const std::string& name() const { return finalName; }
    bool failed() const { return failure != 0; }
    // "cannot write NAME: reason", once a write has failed.
    std::string writeError() const;
    // The write failed because standard output's reader has gone (head, a
    // player closed): no error for the user, but an end by SIGPIPE.
    bool readerGone() const { return standard && failure == EPIPE; }
    // Bytes written so far.
    unsigned long long size() const { return written + buffer.size(); }

  private:
    // "cannot VERB NAME: reason" for the errno `e`, naming the file as given.
    std::string cannot(const char* verb, int e) const;
    // The openers of the three kinds of output: "-"; a device or a pipe
    // written in place; a regular file, or none yet (`old` null), written
    // aside and put in place by commit.
    void openStandardOutput();
    bool openInPlace(const struct stat& st, std::string& error);
    bool openReplacing(const struct stat* old, std::string& error);
    bool writeAll(const unsigned char* data, std::size_t size);
    bool flush();
    bool createNamed(const std::string& folder, std::string& error);
    bool linkInPlace(std::string& error);
    int renameInPlace(const std::string& from);
    bool giveFinalMode(std::string& error);
    void closePlaced();
    // Whether the file is begun and neither in place nor discarded, for the
    // process's last resort too: the unnamed file begun, or the end.
    void setUnfinished(bool now);
    // A hidden name about to be made, told to the watch: false where it is
    // not to be made. Then whether it was.
    bool naming(const std::string& hidden);
    void named(bool made);

    bool stopped() const { return watch.stopped(); }

    FileWatch watch;
    std::string finalName; // as given, for messages
    std::string target;    // where the file lands: the name with its links followed
    std::string tempName;  // a named temporary file while it has one
    int fd = -1;
    bool ownsFd = false;
    bool inPlace = false;    // a device, a FIFO or standard output
    bool standard = false;   // standard output
    bool unnamed = false;    // an O_TMPFILE file, not yet linked
    bool unfinished = false; // begun, and neither in place nor discarded
    int failure = 0;         // errno of the first failed write
    mode_t finalMode = 0600; // what a file put in place gets
    uid_t owner = 0;
    gid_t group = 0;
    unsigned long long written = 0;
    unsigned long long writtenBack = 0; // the bytes whose way to the disk is begun
    std::vector<unsigned char> buffer;
};

} // namespace capture
