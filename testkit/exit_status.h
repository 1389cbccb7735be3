// exit_status.h - how a child process ended, as the tests ask it
#pragma once

#include <sys/wait.h>

#include <optional>

namespace testkit {

// True where the wait status says the process exited with `code`.
inline bool exitedWith(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}
inline bool exitedWith(std::optional<int> status, int code) {
    return status && exitedWith(*status, code);
}

} // namespace testkit
