// memory.h - the memory a capture may take: the limits on it, the room they
// leave, whether a plan's need fits, and what is said where it does not
#pragma once

#include "capture/options.h"
#include "capture/plan.h"

#include <functional>
#include <string>
#include <vector>

namespace capture {

// A limit on the memory a capture may take, as found now: its kind, its size
// in bytes and the room it leaves (the machine's: what it has available, for
// both). NO_LIMIT for both where there is none.
struct MemoryLimit {
    enum Kind { AddressSpace, Data, Cgroup, Machine } kind = AddressSpace;
    unsigned long long size = NO_LIMIT, room = NO_LIMIT;
};

// The address-space limit (ulimit -v) less what the process maps now (its
// VmSize); the data limit (ulimit -d) less what counts against it now (its
// VmData: the private writable mappings).
MemoryLimit addressSpaceLimit();
MemoryLimit dataLimit();

// Reads a small file whole, such as /proc's and a cgroup's: false where it
// cannot be read.
using FileReader = std::function<bool(const std::string& path, std::string& text)>;
bool readWhole(const std::string& path, std::string& text);

// What the machine can give, in bytes, from /proc/meminfo's text: its
// MemAvailable and SwapFree; NO_LIMIT where it does not say.
unsigned long long machineAvailable(const std::string& meminfo);

// The folders of this process's memory cgroups, from /proc/self/cgroup's and
// /proc/self/mountinfo's texts: in each hierarchy mounted with the memory
// controller (version 1) and in the unified one (version 2), its own group
// and then each ancestor up to the mount's root, as a group's limit binds its
// children too. A mount shows the groups under its root alone (a container's
// own, or one bound in from a namespace), and a group outside it is not seen.
std::vector<std::string> memoryCgroupFolders(const std::string& cgroups,
                                             const std::string& mountinfo);

// The tightest of the memory cgroups' limits, read through `read`: each
// folder's limit (version 1's memory.limit_in_bytes and, with swap,
// memory.memsw.limit_in_bytes; version 2's memory.max) less its use, where
// the inactive file cache it would drop first does not count. NO_LIMIT where
// no limit can be read.
MemoryLimit cgroupLimit(const FileReader& read);

// The room for resident memory: the tighter of cgroupLimit and what the
// machine can give.
MemoryLimit memoryLimit(const FileReader& read = readWhole);

// Under an address-space or a data limit, Mesa's software renderer fails in
// ways it does not report (a crash, a hang, a framebuffer it cannot make)
// once its threads, their heaps and the frames no longer fit. So where one
// is set, every thread shares the first heap: each thread's own reserves 64
// MB or more. Call before any thread that allocates.
void shareOneHeapUnderALimit();

// Makes sure of the room for `need` before the GL is asked for it: of the
// address space and of the data by mapping that much (writable for the
// data, which counts only those, but not touched), and of resident memory
// by the limits read again. False with `error`, the one line that names the
// need and the limit that binds.
bool fitMemory(const Options& options, const Need& need, std::string& error);

} // namespace capture
