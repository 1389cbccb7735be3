// memory.cpp - the memory a capture may take: the limits on it, the room they
// leave, whether a plan's need fits, and what is said where it does not
#include "capture/memory.h"

#include "capture/plan.h"
#include "capture/proc_status.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

namespace capture {

namespace {

std::string megabytes(unsigned long long bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

} // namespace

unsigned long long addressRoom() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return NO_LIMIT;
    }
    unsigned long usedKb = 0;
    statusField("VmSize:", 10, usedKb);
    const unsigned long long used = (unsigned long long)(usedKb)*1024;
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

void shareOneHeapUnderALimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        mallopt(M_ARENA_MAX, 1);
    }
}

bool fitAddressSpace(const Options& options, unsigned long long need, std::string& error) {
    rlimit limit{};
    if (need == 0 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    // An anonymous mapping takes no file: -1 is what mmap asks for.
    void* room =
        // cppcheck-suppress invalidFunctionArg
        mmap(nullptr, need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        error = "not enough memory: drawing " + std::to_string(options.width) + "x" +
                std::to_string(options.height) + " frames needs about " + megabytes(need) +
                " of free address space, and the limit (ulimit -v) of " +
                megabytes(limit.rlim_cur) + " leaves " + megabytes(addressRoom());
        return false;
    }
    munmap(room, need);
    return true;
}

} // namespace capture
