// scratch_dir.h - a folder of a test's own, and whole files in and out
#pragma once

#include <string>
#include <vector>

namespace testkit {

// A fresh folder under /tmp, removed with all it holds (folders a test
// locked as well) on destruction. path() is empty where none could be made.
class ScratchDir {
  public:
    explicit ScratchDir(const char* prefix = "varnelle-test");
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

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

} // namespace testkit
