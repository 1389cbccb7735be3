// processors.h - sets of processors for the capture's plan, as a machine of
// so many would give them
#pragma once

#include <sched.h>

namespace testkit {

// Processors 0 to count - 1.
inline cpu_set_t firstProcessors(int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < count; ++cpu) {
        CPU_SET(cpu, &set);
    }
    return set;
}

} // namespace testkit
