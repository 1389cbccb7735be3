// proc_status.cpp - the fields of the process's status as the kernel shows it
#include "capture/proc_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace capture {

bool statusField(const char* field, int base, unsigned long& value) {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) {
        return false;
    }
    const std::size_t length = std::strlen(field);
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0) {
            value = std::strtoul(line + length, nullptr, base);
            found = true;
        }
    }
    std::fclose(status);
    return found;
}

} // namespace capture
