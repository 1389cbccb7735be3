// proc_status.cpp - the process as the kernel shows it: its status's fields,
// its command line, how it was started
#include "capture/proc_status.h"

#include <sys/auxv.h>

#include <cerrno>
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

bool commandLine(std::vector<std::string>& words, std::string& error) {
    std::FILE* file = std::fopen("/proc/self/cmdline", "re");
    if (!file) {
        error = std::string("cannot read /proc/self/cmdline: ") + std::strerror(errno);
        return false;
    }
    // Each word ends with a NUL, an empty one too.
    words.clear();
    std::string word;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += char(c);
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || words.empty()) {
        error = "cannot read /proc/self/cmdline";
        return false;
    }
    return true;
}

std::string programGivenToTheLoader() {
    // The kernel loads the interpreter a dynamic program names, and says
    // where (AT_BASE); where it ran the loader itself, it loaded none. The
    // loader then puts the program's path in AT_EXECFN (glibc 2.36's does;
    // one that leaves its own path there names a file that is there too).
    if (getauxval(AT_BASE) != 0) {
        return "";
    }
    // The auxiliary vector holds the string's address as a number.
    const auto* program = reinterpret_cast<const char*>( // NOLINT(performance-no-int-to-ptr)
        getauxval(AT_EXECFN));
    return program ? program : "";
}

} // namespace capture
