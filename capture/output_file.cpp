// output_file.cpp - a file that appears whole or not at all
#include "capture/output_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace capture {

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 16;
// Links followed before a name counts as a loop, as the kernel does.
constexpr int MAX_LINKS = 40;
// The hidden names are this and six characters: short, so that they fit
// wherever the file's own name fits.
const char TEMP_PREFIX[] = "/.varnelle-capture-";

// Named temporary files that the signal handler removes. A slot is claimed
// before its file exists and freed once the file has been renamed or removed;
// the handler removes only a ready slot's file. Enough for every encoder
// thread's file at once, and the main output's.
constexpr int SLOTS = 64;
char pendingPaths[SLOTS][PATH_MAX];
std::atomic<bool> pendingUsed[SLOTS];
std::atomic<bool> pendingReady[SLOTS];
std::atomic<bool> statusLineOpen{false};

int claimSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < SLOTS; ++i) {
        bool expected = false;
        if (pendingUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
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

void say(const char* text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void onSignal(int signal) {
    for (int i = 0; i < SLOTS; ++i) {
        if (pendingReady[i]) {
            unlink(pendingPaths[i]);
        }
    }
    if (statusLineOpen) {
        say("\n");
    }
    say(signal == SIGINT   ? "varnelle-capture: interrupted; unfinished files removed\n"
        : signal == SIGHUP ? "varnelle-capture: hung up; unfinished files removed\n"
                           : "varnelle-capture: terminated; unfinished files removed\n");
    // Die by the signal itself, so that a shell sees the interrupt and a loop
    // of captures stops.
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

std::string because(const std::string& what, const std::string& name, int error) {
    return what + " " + name + ": " + std::strerror(error);
}

// The name with its symbolic links followed, to a name that is not a link
// (and may not exist yet). 0, or the errno of the failure.
int followLinks(const std::string& name, std::string& path) {
    path = name;
    for (int i = 0; i < MAX_LINKS; ++i) {
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link);
        if (n < 0) {
            return errno == EINVAL || errno == ENOENT ? 0 : errno;
        }
        if (std::size_t(n) == sizeof link) {
            return ENAMETOOLONG;
        }
        const std::string to(link, std::size_t(n));
        if (to[0] == '/') {
            path = to;
        } else {
            path = directoryOf(path);
            path += '/';
            path += to;
        }
    }
    return ELOOP;
}

// Whether the process has CAP_FOWNER, which lets it replace any user's file
// in a sticky folder.
bool mayActAsAnyOwner() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return geteuid() == 0;
    }
    return (data[CAP_FOWNER / 32].effective >> (CAP_FOWNER % 32)) & 1;
}

// Six characters for a hidden temporary name.
std::string randomSuffix() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        static std::atomic<unsigned> counter{0};
        const unsigned n = counter++ ^ (unsigned(getpid()) << 8);
        std::memcpy(bytes, &n, sizeof n);
    }
    std::string s;
    for (unsigned char b : bytes) {
        s += letters[b % (sizeof letters - 1)];
    }
    return s;
}

// After a file was put in place: make its new name last through a power cut.
void syncFolder(const std::string& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
}

} // namespace

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open takes the lowest free descriptor: this one.
            if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
                _exit(1);
            }
        }
    }
}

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
    std::signal(SIGXFSZ, SIG_IGN);
}

void setStatusLineOpen(bool open) {
    statusLineOpen = open;
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const std::string& name, std::string& error) {
    discard();
    finalName = name;
    target.clear();
    inPlace = unnamed = false;
    failure = 0;
    written = 0;
    buffer.clear();
    buffer.reserve(BUFFER_SIZE);
    if (name == "-") {
        finalName = "standard output";
        fd = STDOUT_FILENO;
        ownsFd = false;
        inPlace = true;
        return true;
    }
    if (const int e = followLinks(name, target)) {
        error = because("cannot write", name, e);
        return false;
    }
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = because("cannot write", name, errno);
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        error = because("cannot write", name, EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = because("cannot write", name, errno);
            return false;
        }
        ownsFd = true;
        inPlace = true;
        return true;
    }
    const std::string folder = directoryOf(target);
    // In a sticky folder such as /tmp only a file's owner (or the folder's)
    // may replace it; find that out now rather than after the last frame.
    struct stat dir;
    if (exists && stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) &&
        st.st_uid != geteuid() && dir.st_uid != geteuid() && !mayActAsAnyOwner()) {
        error = "cannot replace " + name +
                ": it belongs to another user, and only its owner may replace it in this folder";
        return false;
    }
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        unnamed = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        if (!createNamed(folder, error)) {
            return false;
        }
    } else {
        error = because("cannot create", name, errno);
        return false;
    }
    ownsFd = true;
    // A replaced file keeps who may read it: the mode while the file is still
    // ours to change, then the owner and group.
    if (fchmod(fd, exists ? st.st_mode & 0777 : newFileMode()) != 0) {
        const int e = errno;
        discard();
        error = because("cannot create", name, e);
        return false;
    }
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0) {
        const int ignored = fchown(fd, uid_t(-1), st.st_gid); // the group alone, if we may
        (void)ignored;
    }
    return true;
}

// Where the file system has no unnamed files: a hidden one beside the target.
bool OutputFile::createNamed(const std::string& folder, std::string& error) {
    slot = claimSlot(folder + TEMP_PREFIX + "XXXXXX");
    if (slot < 0) {
        error = because("cannot create", finalName, ENAMETOOLONG);
        return false;
    }
    // mkostemp fills in the name inside the slot, so that the handler always
    // sees the real name of the file, if any.
    char* path = pendingPaths[slot];
    pendingReady[slot] = true;
    fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        freeSlot(slot);
        slot = -1;
        error = because("cannot create", finalName, e);
        return false;
    }
    tempName = path;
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
        written += std::size_t(n);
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

// Gives the unnamed file the target's name. Where a file stands there, the
// data is linked under a hidden name beside it first and renamed over it, so
// that the name always holds one whole file.
bool OutputFile::linkInPlace(std::string& error) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const auto linkTo = [&](const std::string& path) {
        if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        // Without /proc, the descriptor itself (which needs a privilege).
        if (errno == ENOENT && linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
        return errno;
    };
    int e = linkTo(target);
    if (e != EEXIST) {
        if (e != 0) {
            error = because("cannot write", finalName, e);
        }
        return e == 0;
    }
    const std::string folder = directoryOf(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = folder + TEMP_PREFIX + randomSuffix();
        slot = claimSlot(temp);
        if (slot < 0) {
            error = because("cannot write", finalName, ENAMETOOLONG);
            return false;
        }
        e = linkTo(temp);
        if (e == EEXIST) {
            freeSlot(slot);
            slot = -1;
            continue;
        }
        if (e != 0) {
            break;
        }
        pendingReady[slot] = true;
        tempName = temp;
        if (rename(temp.c_str(), target.c_str()) != 0) {
            e = errno;
            break;
        }
        tempName.clear();
        freeSlot(slot);
        slot = -1;
        return true;
    }
    error = because("cannot write", finalName, e ? e : EEXIST);
    return false;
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
    if (!inPlace && fsync(fd) != 0) {
        failure = errno;
        error = writeError();
        discard();
        return false;
    }
    if (unnamed) {
        if (!linkInPlace(error)) {
            discard();
            return false;
        }
        // The data was synced before it got its name, so nothing can be
        // lost by the close.
        ::close(fd);
        fd = -1;
        unnamed = false;
        syncFolder(directoryOf(target));
        return true;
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
        if (rename(tempName.c_str(), target.c_str()) != 0) {
            error = because("cannot write", finalName, errno);
            discard();
            return false;
        }
        tempName.clear();
        freeSlot(slot);
        slot = -1;
        syncFolder(directoryOf(target));
    }
    return true;
}

void OutputFile::discard() {
    if (fd >= 0 && ownsFd) {
        ::close(fd); // an unnamed file goes with its descriptor
    }
    fd = -1;
    unnamed = false;
    if (!tempName.empty()) {
        unlink(tempName.c_str());
        tempName.clear();
    }
    freeSlot(slot);
    slot = -1;
    buffer.clear();
}

} // namespace capture
