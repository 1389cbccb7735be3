// output_file.cpp - a file that appears whole or not at all
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace capture {

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 16;

// Temporary files that the signal handler removes. A slot is claimed before
// its file exists and freed once the file has been renamed or removed.
constexpr int SLOTS = 4;
char pendingPaths[SLOTS][PATH_MAX];
std::atomic<bool> pendingUsed[SLOTS];
std::atomic<bool> pendingReady[SLOTS];

int claimSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < SLOTS; ++i) {
        bool expected = false;
        if (pendingUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
            pendingReady[i] = true;
            return i;
        }
    }
    return -1;
}

void freeSlot(int slot) {
    if (slot >= 0) {
        pendingReady[slot] = false;
        pendingUsed[slot] = false;
    }
}

void onSignal(int signal) {
    for (int i = 0; i < SLOTS; ++i) {
        if (pendingReady[i]) {
            unlink(pendingPaths[i]);
        }
    }
    static const char message[] = "varnelle-capture: interrupted; unfinished files removed\n";
    ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(128 + signal);
}

mode_t newFileMode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return 0666 & ~mask;
    }();
    return mode;
}

std::string directoryOf(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : name.substr(0, slash);
}

std::string baseOf(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string because(const std::string& what, const std::string& name, int error) {
    return what + " " + name + ": " + std::strerror(error);
}

} // namespace

void installSignalCleanup() {
    newFileMode(); // umask is read once, before any worker thread exists
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const std::string& name, std::string& error) {
    discard();
    finalName = name;
    failure = 0;
    buffer.clear();
    buffer.reserve(BUFFER_SIZE);
    if (name == "-") {
        finalName = "standard output";
        fd = STDOUT_FILENO;
        ownsFd = false;
        return true;
    }
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            error = because("cannot write", name, EISDIR);
            return false;
        }
        fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            error = because("cannot write", name, errno);
            return false;
        }
        ownsFd = true;
        return true;
    }
    std::string temp = directoryOf(name) + "/." + baseOf(name) + ".XXXXXX";
    slot = claimSlot(temp);
    if (slot < 0) {
        error = because("cannot create", name, ENAMETOOLONG);
        return false;
    }
    // mkstemp fills in the name inside the slot, so that the handler always
    // sees the real name of the file, if any.
    char* path = pendingPaths[slot];
    fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        freeSlot(slot);
        slot = -1;
        error = because("cannot create", name, e);
        return false;
    }
    tempName = path;
    ownsFd = true;
    if (fchmod(fd, newFileMode()) != 0) {
        const int e = errno;
        discard();
        error = because("cannot create", name, e);
        return false;
    }
    return true;
}

bool OutputFile::writeAll(const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (!failure && done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno != EINTR) {
                failure = errno;
            }
            continue;
        }
        done += std::size_t(n);
    }
    return !failure;
}

bool OutputFile::flush() {
    const bool ok = writeAll(buffer.data(), buffer.size());
    buffer.clear();
    return ok;
}

bool OutputFile::write(const void* data, std::size_t size) {
    if (failure || fd < 0) {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (buffer.size() + size > BUFFER_SIZE && !flush()) {
        return false;
    }
    // A block as large as the buffer (a picture's plane) goes out as it is.
    if (size >= BUFFER_SIZE) {
        return writeAll(bytes, size);
    }
    buffer.insert(buffer.end(), bytes, bytes + size);
    return true;
}

std::string OutputFile::writeError() const {
    return because("cannot write", finalName, failure ? failure : EIO);
}

bool OutputFile::commit(std::string& error) {
    if (fd < 0) {
        error = because("cannot write", finalName, EBADF);
        return false;
    }
    if (!flush()) {
        error = writeError();
        discard();
        return false;
    }
    // fsync only what is replaced by name: a device or a pipe has nothing to sync.
    if (!tempName.empty() && fsync(fd) != 0) {
        failure = errno;
        error = writeError();
        discard();
        return false;
    }
    const int closed = ownsFd ? ::close(fd) : 0;
    const int closeError = errno;
    fd = -1;
    if (closed != 0) {
        failure = closeError;
        error = writeError();
        discard();
        return false;
    }
    if (!tempName.empty()) {
        if (rename(tempName.c_str(), finalName.c_str()) != 0) {
            error = because("cannot write", finalName, errno);
            discard();
            return false;
        }
        tempName.clear();
        freeSlot(slot);
        slot = -1;
    }
    return true;
}

void OutputFile::discard() {
    if (fd >= 0 && ownsFd) {
        ::close(fd);
    }
    fd = -1;
    if (!tempName.empty()) {
        unlink(tempName.c_str());
        tempName.clear();
    }
    freeSlot(slot);
    slot = -1;
    buffer.clear();
}

} // namespace capture
