// memory.cpp - the memory a capture may take: the limits on it, the room they
// leave, whether a plan's need fits, and what is said where it does not
#include "capture/memory.h"

#include "capture/proc_status.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace capture {

namespace {

std::string megabytes(unsigned long long bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// A resource limit less the process's field of /proc/self/status that it is
// counted against.
MemoryLimit rlimitLess(MemoryLimit::Kind kind, int resource, const char* field) {
    MemoryLimit found{kind};
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return found;
    }
    unsigned long usedKb = 0;
    statusField(field, 10, usedKb);
    const unsigned long long used = (unsigned long long)(usedKb)*1024;
    found.size = limit.rlim_cur;
    found.room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    return found;
}

// The number on the line that starts with `key` (its name and the space or
// colon after it) in a text of such lines, as /proc/meminfo and memory.stat
// are; false where there is none.
bool keyedNumber(const std::string& text, const std::string& key, unsigned long long& value) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, key.size(), key) == 0) {
            const char* digits = text.c_str() + at + key.size();
            char* past = nullptr;
            errno = 0;
            value = std::strtoull(digits, &past, 10);
            return past != digits && errno == 0;
        }
        at = end + 1;
    }
    return false;
}

// A cgroup file's one number; "max" (version 2's word for none), a value from
// 2^62 on (version 1's none is the largest count of pages) or no file: false.
bool limitIn(const FileReader& read, const std::string& path, unsigned long long& value) {
    std::string text;
    if (!read(path, text) || text.rfind("max", 0) == 0) {
        return false;
    }
    char* past = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &past, 10);
    return past != text.c_str() && errno == 0 && value < (1ULL << 62);
}

// mountinfo's fields escape a space, a tab, a newline and a backslash as
// three octal digits.
std::string unescaped(const std::string& field) {
    std::string plain;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string octal = field.substr(i + 1, 3);
            if (octal.find_first_not_of("01234567") == std::string::npos) {
                plain += char(std::strtol(octal.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        plain += field[i];
    }
    return plain;
}

bool listed(const std::string& list, const std::string& word) {
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == word) {
            return true;
        }
    }
    return false;
}

// The folder for group `path` under a mount of the hierarchy at `point`
// whose root is `root`, and those of its ancestors up to the mount's root;
// none where the group is not under that root.
void foldersUnder(const std::string& path, const std::string& root, const std::string& point,
                  std::vector<std::string>& folders) {
    std::string relative;
    if (root == "/") {
        relative = path == "/" ? "" : path;
    } else if (path == root) {
        relative = "";
    } else if (path.rfind(root + "/", 0) == 0) {
        relative = path.substr(root.size());
    } else {
        return;
    }
    for (;;) {
        folders.push_back(point + relative);
        if (relative.empty()) {
            return;
        }
        relative.erase(relative.rfind('/'));
    }
}

} // namespace

MemoryLimit addressSpaceLimit() {
    return rlimitLess(MemoryLimit::AddressSpace, RLIMIT_AS, "VmSize:");
}

MemoryLimit dataLimit() {
    return rlimitLess(MemoryLimit::Data, RLIMIT_DATA, "VmData:");
}

bool readWhole(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char buffer[4096];
    ssize_t n = 0;
    // A host's mountinfo can run to a megabyte; no file here is larger.
    while (text.size() < (1 << 20) &&
           ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        text.append(buffer, std::size_t(std::max<ssize_t>(n, 0)));
    }
    ::close(fd);
    return n >= 0;
}

unsigned long long machineAvailable(const std::string& meminfo) {
    unsigned long long availableKb = 0, swapKb = 0;
    if (!keyedNumber(meminfo, "MemAvailable:", availableKb)) {
        return NO_LIMIT;
    }
    keyedNumber(meminfo, "SwapFree:", swapKb);
    return (availableKb + swapKb) * 1024;
}

std::vector<std::string> memoryCgroupFolders(const std::string& cgroups,
                                             const std::string& mountinfo) {
    // Each hierarchy's group: "ID:CONTROLLERS:PATH", version 2's "0::PATH".
    std::string v1, v2;
    std::istringstream groups(cgroups);
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2 = path;
        } else if (listed(controllers, "memory")) {
            v1 = path;
        }
    }
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER".
    std::vector<std::string> folders;
    std::istringstream mounts(mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;) {
            field.push_back(f);
        }
        const auto dash = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || dash == field.end() || field.end() - dash < 4) {
            continue;
        }
        const std::string& type = dash[1];
        const std::string& super = dash[3];
        const std::string root = unescaped(field[3]), point = unescaped(field[4]);
        if (type == "cgroup" && !v1.empty() && listed(super, "memory")) {
            foldersUnder(v1, root, point, folders);
        } else if (type == "cgroup2" && !v2.empty()) {
            foldersUnder(v2, root, point, folders);
        }
    }
    return folders;
}

MemoryLimit cgroupLimit(const FileReader& read) {
    MemoryLimit tightest{MemoryLimit::Cgroup};
    std::string cgroups, mountinfo;
    if (!read("/proc/self/cgroup", cgroups) || !read("/proc/self/mountinfo", mountinfo)) {
        return tightest;
    }
    for (const std::string& folder : memoryCgroupFolders(cgroups, mountinfo)) {
        std::string stat;
        unsigned long long inactive = 0;
        if (read(folder + "/memory.stat", stat)) {
            // Version 1's counts the group's children too, as its usage does.
            if (!keyedNumber(stat, "total_inactive_file ", inactive)) {
                keyedNumber(stat, "inactive_file ", inactive);
            }
        }
        // A limit and its usage: version 2's, version 1's, and version 1's
        // of memory and swap together, where swap is counted.
        static const char* const PAIRS[][2] = {
            {"memory.max", "memory.current"},
            {"memory.limit_in_bytes", "memory.usage_in_bytes"},
            {"memory.memsw.limit_in_bytes", "memory.memsw.usage_in_bytes"}};
        for (const auto& pair : PAIRS) {
            unsigned long long limit = 0, usage = 0;
            if (!limitIn(read, folder + "/" + pair[0], limit) ||
                !limitIn(read, folder + "/" + pair[1], usage)) {
                continue;
            }
            const unsigned long long used = usage - std::min(usage, inactive);
            const unsigned long long room = limit > used ? limit - used : 0;
            if (room < tightest.room) {
                tightest.size = limit;
                tightest.room = room;
            }
        }
    }
    return tightest;
}

MemoryLimit memoryLimit(const FileReader& read) {
    const MemoryLimit cgroup = cgroupLimit(read);
    std::string meminfo;
    const unsigned long long available =
        read("/proc/meminfo", meminfo) ? machineAvailable(meminfo) : NO_LIMIT;
    if (available < cgroup.room) {
        return {MemoryLimit::Machine, available, available};
    }
    return cgroup;
}

void shareOneHeapUnderALimit() {
    if (addressSpaceLimit().size != NO_LIMIT || dataLimit().size != NO_LIMIT) {
        mallopt(M_ARENA_MAX, 1);
    }
}

namespace {

// Whether `bytes` of address space can be mapped now, with `protection`:
// writable ones count against the data limit too.
bool maps(unsigned long long bytes, int protection) {
    // An anonymous mapping takes no file: -1 is what mmap asks for.
    void* room =
        // cppcheck-suppress invalidFunctionArg
        mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        return false;
    }
    munmap(room, bytes);
    return true;
}

// The one line for `need` bytes that `limit` leaves no room for.
std::string notEnoughMemory(const Options& options, unsigned long long need,
                            const MemoryLimit& limit) {
    const std::string drawing = "not enough memory: drawing " + std::to_string(options.width) +
                                "x" + std::to_string(options.height) + " frames needs about " +
                                megabytes(need);
    const std::string leaves = megabytes(limit.size) + " leaves " + megabytes(limit.room);
    switch (limit.kind) {
    case MemoryLimit::AddressSpace:
        return drawing + " of free address space, and the limit (ulimit -v) of " + leaves;
    case MemoryLimit::Data:
        return drawing + " of memory, and the data limit (ulimit -d) of " + leaves;
    case MemoryLimit::Cgroup:
        return drawing + " of memory, and the memory cgroup's limit of " + leaves;
    case MemoryLimit::Machine:
        break;
    }
    return drawing + " of memory, and the machine has " + megabytes(limit.room) + " available";
}

} // namespace

bool fitMemory(const Options& options, const Need& need, std::string& error) {
    if (need.addressSpace > 0 && addressSpaceLimit().size != NO_LIMIT &&
        !maps(need.addressSpace, PROT_NONE)) {
        error = notEnoughMemory(options, need.addressSpace, addressSpaceLimit());
        return false;
    }
    if (need.data > 0 && dataLimit().size != NO_LIMIT && !maps(need.data, PROT_READ | PROT_WRITE)) {
        error = notEnoughMemory(options, need.data, dataLimit());
        return false;
    }
    if (need.memory > 0) {
        const MemoryLimit resident = memoryLimit();
        if (need.memory > resident.room) {
            error = notEnoughMemory(options, need.memory, resident);
            return false;
        }
    }
    return true;
}

} // namespace capture
