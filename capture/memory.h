// memory.h - the memory a capture may take: the limits on it, the room they
// leave, whether a plan's need fits, and what is said where it does not
#pragma once

#include "capture/options.h"

#include <string>

namespace capture {

// The address space that a limit (ulimit -v) leaves free now, or NO_LIMIT.
unsigned long long addressRoom();

// Under an address-space limit, Mesa's software renderer fails in ways it
// does not report (a crash, a hang, a framebuffer it cannot make) once its
// threads, their heaps and the frames no longer fit. So where a limit is
// set, every thread shares the first heap: each thread's own reserves 64 MB
// or more. Call before any thread that allocates.
void shareOneHeapUnderALimit();

// Makes sure of `need` bytes of address space before the GL is asked for
// them, under a limit: false with `error` naming the limit and the need.
bool fitAddressSpace(const Options& options, unsigned long long need, std::string& error);

} // namespace capture
