// output_file.cpp - a file that appears whole or not at all
#include "capture/output_file.h"

#include "capture/proc_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace capture {

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 16;
// How much of a file to be synced is written before the disk is told to take it.
constexpr unsigned long long WRITE_BACK_BYTES = 1 << 20;
// Links followed before a name counts as a loop, as the kernel does.
constexpr int MAX_LINKS = 40;
// The hidden names are this and six characters: short, so that they fit
// wherever the file's own name fits.
const char TEMP_PREFIX[] = "/.varnelle-capture-";

// The mode of a new file: 0666 less the umask. The kernel shows the umask in
// /proc; umask() reads it only by setting it, which would change it for a
// moment under the files of the other threads.
mode_t newFileMode() {
    static const mode_t mode = [] {
        unsigned long shown = 0;
        mode_t mask = 0;
        if (statusField("Umask:", 8, shown)) {
            mask = mode_t(shown);
        } else {
            mask = umask(0);
            umask(mask);
        }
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
        // A descriptor's link in /proc to a pipe, a socket or the like
        // names no path ("pipe:[1234]"): the link itself leads to it.
        if (to[0] != '/' && path.rfind("/proc/", 0) == 0) {
            return 0;
        }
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

bool isHiddenName(const char* name) {
    const char* const prefix = TEMP_PREFIX + 1; // without the slash
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0 || std::strlen(name) != n + 6) {
        return false;
    }
    for (const char* c = name + n; *c; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The hidden file `name` in `dir`, opened to be locked: for reading, or for
// writing. One of this user's that neither allows (given its final mode, 000
// say, by a capture killed just before it was named) is opened after a
// chmod to 0600, which `restore` gives back where it is not removed; the
// chmod is through the descriptor of the name itself, never a link's target.
int openHidden(int dir, const char* name, mode_t& restore) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir, name, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) {
        fd = openat(dir, name, O_WRONLY | flags);
    }
    if (fd >= 0 || errno != EACCES) {
        return fd;
    }
    const int path = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (path < 0) {
        return -1;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", path);
    if (fstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        chmod(self, 0600) == 0) {
        restore = st.st_mode;
        fd = ::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            chmod(self, st.st_mode & 07777);
        }
    }
    ::close(path);
    return fd;
}

// Removes the hidden files in `folder` that a capture killed while writing
// left: this user's, that no live writer holds locked. Once a folder in a
// process; a file that cannot be opened or locked is left alone.
void removeLeftHiddenFiles(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!done.insert(folder).second) {
            return;
        }
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    DIR* entries = fdopendir(dir);
    if (!entries) {
        ::close(dir);
        return;
    }
    while (const dirent* e = readdir(entries)) {
        if (!isHiddenName(e->d_name)) {
            continue;
        }
        mode_t restore = 0;
        const int fd = openHidden(dir, e->d_name, restore);
        if (fd < 0) {
            continue;
        }
        struct stat opened, named;
        // The lock is taken while the file is open: its writer, seeing the
        // name gone once it holds the lock, makes another.
        const bool ours =
            fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid();
        if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named)) {
            unlinkat(dir, e->d_name, 0);
        } else if (restore != 0) {
            fchmod(fd, restore & 07777); // a live writer's: as it was
        }
        ::close(fd);
    }
    closedir(entries);
}

} // namespace

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::folderTakes(const std::string& name, std::string& error) {
    const std::string folder = directoryOf(name);
    struct stat st;
    int e = 0;
    if (stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        e = ENOTDIR;
    } else if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        e = errno; // ENOENT for a folder that is not there
    }
    if (e != 0) {
        error = because("cannot create", name, e);
        return false;
    }
    return true;
}

std::string OutputFile::cannot(const char* verb, int e) const {
    return because(std::string("cannot ") + verb, finalName, e);
}

bool OutputFile::open(const std::string& name, std::string& error) {
    discard();
    finalName = name;
    target.clear();
    inPlace = standard = unnamed = false;
    failure = 0;
    written = 0;
    buffer.clear();
    buffer.reserve(BUFFER_SIZE);
    if (name == "-") {
        openStandardOutput();
        return true;
    }
    if (const int e = followLinks(name, target)) {
        error = cannot("write", e);
        return false;
    }
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = cannot("write", errno);
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        error = cannot("write", EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        return openInPlace(st, error);
    }
    return openReplacing(exists ? &st : nullptr, error);
}

void OutputFile::openStandardOutput() {
    finalName = "standard output";
    fd = STDOUT_FILENO;
    ownsFd = false;
    inPlace = standard = true;
}

bool OutputFile::openInPlace(const struct stat& st, std::string& error) {
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = cannot("write", errno);
        return false;
    }
    ownsFd = true;
    inPlace = true;
    // Standard output under another name (/dev/stdout): a reader that stops
    // early ends the capture quietly, as for "-".
    struct stat out;
    standard = fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode) && sameFile(out, st);
    return true;
}

bool OutputFile::openReplacing(const struct stat* old, std::string& error) {
    const std::string folder = directoryOf(target);
    // In a sticky folder such as /tmp only a file's owner (or the folder's)
    // may replace it; find that out now rather than after the last frame.
    struct stat dir;
    if (old && stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) &&
        old->st_uid != geteuid() && dir.st_uid != geteuid() && !mayActAsAnyOwner()) {
        error = "cannot replace " + finalName +
                ": it belongs to another user, and only its owner may replace it in this folder";
        return false;
    }
    removeLeftHiddenFiles(folder);
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        unnamed = true;
        // Held for its life, so that once it is linked under a hidden name no
        // other capture takes it for one left by a kill.
        flock(fd, LOCK_EX | LOCK_NB);
        setUnfinished(true);
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        if (!createNamed(folder, error)) {
            return false;
        }
    } else {
        error = cannot("create", errno);
        return false;
    }
    ownsFd = true;
    if (fchmod(fd, 0600) != 0) { // as made, it had the umask's say
        const int e = errno;
        discard();
        error = cannot("create", e);
        return false;
    }
    // The file takes its mode, owner and group as it is put in place: until
    // then it is this user's alone (0600), so that one a kill leaves can be
    // opened, and so removed, by the next capture, whatever mode it was to
    // have.
    finalMode = old ? old->st_mode & 0777 : newFileMode();
    owner = old ? old->st_uid : geteuid();
    group = old ? old->st_gid : getegid();
    return true;
}

// A replaced file keeps who may read it: the mode while the file is still
// ours to change, then the owner and group.
bool OutputFile::giveFinalMode(std::string& error) {
    if (fchmod(fd, finalMode) != 0) {
        error = cannot("write", errno);
        return false;
    }
    if ((owner != geteuid() || group != getegid()) && fchown(fd, owner, group) != 0) {
        const int ignored = fchown(fd, uid_t(-1), group); // the group alone, if we may
        (void)ignored;
    }
    return true;
}

// Where the file system has no unnamed files: a hidden one beside the target,
// locked from before anyone else can take it for one left by a kill (who
// takes the lock first removes it, and a new name is tried).
bool OutputFile::createNamed(const std::string& folder, std::string& error) {
    int e = EEXIST;
    for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
        // Named here rather than by mkostemp, so that the watch is told the
        // name before the file is there.
        const std::string path = folder + TEMP_PREFIX + randomSuffix();
        if (!naming(path)) {
            e = EINTR;
            break;
        }
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            e = errno; // EEXIST: another's name, and another is tried
            named(false);
            continue;
        }
        // Another capture that holds the lock removes the file; one that
        // held it before us has removed it. (Without locks, as on some
        // network file systems, nobody removes it.)
        const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        struct stat opened, now;
        if (locked && fstat(fd, &opened) == 0 && lstat(path.c_str(), &now) == 0 &&
            sameFile(opened, now)) {
            tempName = path;
            unfinished = true;
            named(true);
            e = 0;
            break;
        }
        named(false); // what is under the name now is not ours
        ::close(fd);
        fd = -1;
    }
    if (e != 0) {
        error = cannot("create", e);
        return false;
    }
    return true;
}

bool OutputFile::writeAll(const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (!failure && done < size) {
        // A signal may cut a write short, as well as make it fail.
        if (stopped()) {
            failure = EINTR;
            break;
        }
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
    // The disk takes a file to be synced as it comes, so that the sync at
    // its end waits for little more than its last bytes: at 2048 x 2048 a
    // GIF's sync took 13 to 20 ms, where it now takes 6 to 11. This only
    // starts the writing, without waiting for it; a failure shows in that sync.
    if (!failure && !inPlace && written - writtenBack >= WRITE_BACK_BYTES) {
        sync_file_range(fd, off_t(writtenBack), off_t(written - writtenBack),
                        SYNC_FILE_RANGE_WRITE);
        writtenBack = written;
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

bool OutputFile::rewrite(unsigned long long offset, const void* data, std::size_t size) {
    if (failure || !rewritable() || !flush()) {
        return false;
    }
    if (offset > written || size > written - offset) {
        failure = EINVAL; // only what is there is written over
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
        if (stopped()) {
            failure = EINTR;
            return false;
        }
        const ssize_t n = ::pwrite(fd, bytes + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno != EINTR) {
                failure = errno;
                return false;
            }
            continue;
        }
        done += std::size_t(n);
    }
    return true;
}

std::string OutputFile::writeError() const {
    return cannot("write", failure ? failure : EIO);
}

// Renames the hidden name `from` over the target: 0, or the errno. Once the
// capture is interrupted, no file is put in place.
int OutputFile::renameInPlace(const std::string& from) {
    if (stopped()) {
        return EINTR;
    }
    if (rename(from.c_str(), target.c_str()) != 0) {
        return errno;
    }
    setUnfinished(false);
    return 0;
}

// Gives the unnamed file the target's name. Where a file stands there, the
// data is linked under a hidden name beside it first and renamed over it, so
// that the name always holds one whole file.
bool OutputFile::linkInPlace(std::string& error) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const auto linkTo = [&](const char* path) {
        if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        // Without /proc, the descriptor itself (which needs a privilege).
        if (errno == ENOENT && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) {
            return 0;
        }
        return errno;
    };
    if (stopped()) {
        error = cannot("write", EINTR);
        return false;
    }
    int e = linkTo(target.c_str());
    if (e == 0) {
        setUnfinished(false);
    }
    if (e != EEXIST) {
        if (e != 0) {
            error = cannot("write", e);
        }
        return e == 0;
    }
    const std::string folder = directoryOf(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = folder + TEMP_PREFIX + randomSuffix();
        if (!naming(temp)) {
            e = EINTR;
            break;
        }
        e = linkTo(temp.c_str());
        named(e == 0);
        if (e == 0) {
            tempName = temp; // for discard to remove, if the rename does not come
        }
        if (e == EEXIST) {
            continue;
        }
        if (e != 0) {
            break;
        }
        e = renameInPlace(temp);
        if (e == 0) {
            tempName.clear();
            return true;
        }
        break;
    }
    error = cannot("write", e ? e : EEXIST);
    return false;
}

bool OutputFile::sync(std::string& error) {
    if (fd < 0) {
        error = cannot("write", EBADF);
        return false;
    }
    if (!flush()) {
        error = writeError();
        discard();
        return false;
    }
    // Only what is replaced by name: a device or a pipe has nothing to sync.
    if (!inPlace && fsync(fd) != 0) {
        failure = errno;
        error = writeError();
        discard();
        return false;
    }
    return true;
}

// Once the file has its name. Its data was synced before, so nothing can be
// lost by the close.
void OutputFile::closePlaced() {
    tempName.clear();
    ::close(fd);
    fd = -1;
    unnamed = false;
    syncFolder(directoryOf(target));
}

bool OutputFile::place(std::string& error) {
    if (fd < 0) {
        error = cannot("write", EBADF);
        return false;
    }
    if ((unnamed || !tempName.empty()) && !giveFinalMode(error)) {
        discard();
        return false;
    }
    if (unnamed) {
        if (!linkInPlace(error)) {
            discard();
            return false;
        }
        closePlaced();
        return true;
    }
    if (!tempName.empty()) {
        // Renamed while it is open, and so locked: no other capture takes
        // it for one left by a kill.
        if (const int e = renameInPlace(tempName)) {
            error = cannot("write", e);
            discard();
            return false;
        }
        closePlaced();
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
    return true;
}

void OutputFile::discard() {
    // Told first, so that an end that comes as it goes says it was removed.
    if (unfinished && watch.discarded) {
        watch.discarded();
    }
    if (!tempName.empty()) {
        unlink(tempName.c_str());
    }
    if (unfinished) {
        setUnfinished(false);
    }
    tempName.clear();
    if (fd >= 0 && ownsFd) {
        ::close(fd); // an unnamed file goes with its descriptor
    }
    fd = -1;
    unnamed = false;
    buffer.clear();
}

} // namespace capture

namespace capture {

void OutputFile::setUnfinished(bool now) {
    unfinished = now;
    if (now && watch.begun) {
        watch.begun(this, "");
    } else if (!now && watch.ended) {
        watch.ended(this);
    }
}

bool OutputFile::naming(const std::string& hidden) {
    return !watch.begun || watch.begun(this, hidden);
}

void OutputFile::named(bool made) {
    if (watch.made) {
        watch.made(this, made);
    }
}

} // namespace capture
