// tool.cpp - runs varnelle-capture as a user would, in a scratch folder
#include "tool.h"

#include "test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tool {

bool Result::exited(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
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

namespace {

void redirect(int fd, const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
        dup2(file, fd);
        close(file);
    }
}

void removeTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                std::string child = path;
                child += '/';
                child += name;
                removeTree(child);
            }
        }
        closedir(d);
        chmod(path.c_str(), 0700);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void listTree(const std::string& root, const std::string& prefix, std::vector<std::string>& out) {
    DIR* d = opendir((root + "/" + prefix).c_str());
    if (!d) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string relative = prefix;
        if (!relative.empty()) {
            relative += '/';
        }
        relative += name;
        out.push_back(relative);
        if (e->d_type == DT_DIR) {
            listTree(root, relative, out);
        }
    }
    closedir(d);
}

} // namespace

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/varnelle-capture-test-XXXXXX";
    if (const char* made = mkdtemp(pattern)) {
        dir = made;
        chmod(made, 0777); // a run as nobody must be able to write in it too
    }
}

ScratchDir::~ScratchDir() {
    if (!dir.empty()) {
        removeTree(dir);
    }
}

std::vector<std::string> ScratchDir::names() const {
    std::vector<std::string> out;
    listTree(dir, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

Result capture(const std::vector<std::string>& args, const RunOptions& options) {
    ScratchDir streams;
    Result result;
    int pipeFds[2] = {-1, -1};
    if (options.closedStdout && pipe(pipeFds) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            _exit(126);
        }
        if (options.closedStdout) {
            close(pipeFds[0]); // no reader: writes fail with EPIPE
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[1]);
        } else {
            redirect(STDOUT_FILENO, options.stdoutTo.value_or(streams / "stdout"));
        }
        redirect(STDERR_FILENO, streams / "stderr");
        if (options.asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(126);
        }
        giveLeakSuppressions(VARNELLE_LSAN_SUPPRESSIONS);
        const std::string program = options.program.empty() ? VARNELLE_CAPTURE : options.program;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (options.closedStdout) {
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
    waitpid(pid, &result.status, 0);
    result.output = readFile(streams / "stdout");
    result.errors = readFile(streams / "stderr");
    return result;
}

} // namespace tool
