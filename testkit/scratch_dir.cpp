// scratch_dir.cpp - a folder of a test's own, and whole files in and out
#include "testkit/scratch_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

// Gives a test its own folder under /tmp, lists what is in it and deletes it on destruction; two
// free functions read and write whole files. mkdtemp fills in the X's of `pattern` in place, and
// `dir` stays empty when it fails, which the destructor takes as nothing to delete.
ScratchDir::ScratchDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (const char* made = mkdtemp(pattern.data())) {
        dir = made;
    }
}

ScratchDir::~ScratchDir() {
    if (dir.empty()) {
        return;
    }
    // A test may have locked a folder: open them all up first.
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto i = fs::recursive_directory_iterator(dir, ignored); i != fs::end(i);
         i.increment(ignored)) {
        // Runs before the iterator steps into the folder, so a locked one can be entered. Links
        // are skipped because permissions() follows them and would change a target outside.
        if (i->is_directory(ignored) && !i->is_symlink(ignored)) {
            fs::permissions(i->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(dir, ignored);
}

std::vector<std::string> ScratchDir::names() const {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ignored;
    for (auto i = fs::recursive_directory_iterator(dir, ignored); i != fs::end(i);
         i.increment(ignored)) {
        out.push_back(fs::path(i->path()).lexically_relative(dir).string());
    }
    // Directory iteration has no set order.
    std::sort(out.begin(), out.end());
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace testkit
