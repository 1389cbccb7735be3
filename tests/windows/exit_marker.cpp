// exit_marker.cpp - one more exit hook, for the test-only build of the demo
#include <cstdio>
#include <cstdlib>

namespace {

// Writes "exit hooks ran" to the file VARNELLE_EXIT_MARKER names, if any.
void writeMarker() {
    const char* path = std::getenv("VARNELLE_EXIT_MARKER");
    if (!path) {
        return;
    }
    if (std::FILE* f = std::fopen(path, "wb")) {
        std::fputs("exit hooks ran\n", f);
        std::fclose(f);
    }
}

// Registered before main runs, so that it runs last of the program's hooks.
const bool registered = std::atexit(writeMarker) == 0;

} // namespace
