// test_env.h - settings the tests take from, and give to, the environment
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

// The seed of a run of random inputs: VARNELLE_FUZZ_SEED when set, so that a
// failing run can be repeated, else a fresh one. Print it with the failure.
inline unsigned fuzzSeed() {
    const char* given = std::getenv("VARNELLE_FUZZ_SEED");
    return given ? unsigned(std::strtoul(given, nullptr, 10)) : unsigned(std::random_device{}());
}

// In a process about to exec a program of a sanitizer build: LeakSanitizer's
// suppressions file, given as `file` (nothing when it is empty).
inline void giveLeakSuppressions(const char* file) {
    if (*file) {
        // The sanitizers' option parser takes a value in quotes of either
        // kind: the kind the path does not hold (CMake refuses a path with both).
        const char quote = std::string(file).find('\'') == std::string::npos ? '\'' : '"';
        const std::string options =
            std::string("suppressions=") + quote + file + quote + ":print_suppressions=0";
        setenv("LSAN_OPTIONS", options.c_str(), 1);
    }
}

// In a process about to exec a program of a test build: LD_PRELOAD with
// `first` (a sanitizer build's runtime and the pinned driver, or nothing) and
// then `library`, if one is given. The loader splits LD_PRELOAD at spaces and
// colons, which a checkout's path may hold: the library goes through `link`,
// in a folder of the run's own whose name has neither. False if the link
// cannot be made.
inline bool givePreload(const char* first, const std::string& library, const std::string& link) {
    std::string preload = first;
    if (!library.empty()) {
        if (symlink(library.c_str(), link.c_str()) != 0) {
            return false;
        }
        preload += (preload.empty() ? "" : " ") + link;
    }
    if (!preload.empty()) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
    }
    return true;
}
