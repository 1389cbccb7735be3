// tool.h - runs varnelle-capture as a user would, in a scratch folder
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool {

struct Result {
    int status = -1;    // the wait status
    std::string output; // standard output, unless it went elsewhere
    std::string errors; // standard error

    bool exited(int code) const;
};

struct RunOptions {
    std::string cwd;                     // where it runs
    bool asNobody = false;               // drop root for the run, so permissions hold
    bool closedStdout = false;           // stdout is a pipe whose reader has gone
    std::optional<std::string> stdoutTo; // a file for standard output
    std::string program;                 // another build's tool; this build's by default
};

// Runs the built tool with `args` and waits for it.
Result capture(const std::vector<std::string>& args, const RunOptions& options = {});

// A folder of its own, removed with everything in it on destruction.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    // Every name in the folder (and below), sorted, hidden ones included.
    std::vector<std::string> names() const;

  private:
    std::string dir;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

} // namespace tool
