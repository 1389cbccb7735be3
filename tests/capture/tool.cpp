// tool.cpp - runs varnelle-capture as a user would, in a scratch folder
#include "tests/capture/tool.h"

#include "tests/support/test_env.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tool {

// False for a run that a signal ended, whatever the code, and for the initial status of -1, which
// does not read as a normal exit.
bool Result::exited(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A file that cannot be opened reads as an empty string, the same as an empty one.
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

// Called only in a forked child, so the caller's own descriptors stay as they are. Where the file
// cannot be opened, fd keeps its earlier target.
void redirect(int fd, const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
        dup2(file, fd);
        close(file);
    }
}

} // namespace

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/varnelle-capture-test-XXXXXX";
    if (const char* made = mkdtemp(pattern)) {
        dir = made;
    }
}

ScratchDir::~ScratchDir() {
    // An empty name means mkdtemp made nothing, so there is nothing to remove.
    if (dir.empty()) {
        return;
    }
    // A test may have locked a folder: open them all up first.
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto i = fs::recursive_directory_iterator(dir, ignored); i != fs::end(i);
         i.increment(ignored)) {
        // Each folder is opened up before the increment descends into it, so a locked one can
        // still be walked. Links are passed over because setting permissions follows them and
        // would change a folder outside this one.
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
        // Names are relative to the folder: /tmp/x/a/b under /tmp/x is listed as a/b.
        out.push_back(fs::path(i->path()).lexically_relative(dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// In the child, before exec: everything RunOptions asks of the process.
void prepareChild(const RunOptions& options) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
        _exit(126);
    }
    for (const auto& [resource, value] : options.limits) {
        // Soft and hard limits are both set, so the tool cannot simply raise its soft limit again.
        // The output files are already open by now, and a relative path for them was resolved
        // before the chdir.
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) {
            _exit(126);
        }
    }
    // Root keeps its uid but loses the capabilities that let it past file
    // permissions, so that they hold as for any user. The bounding set is
    // what an exec as root gets.
    if (options.unprivileged && geteuid() == 0) {
        // These let root pass over read, write and search permissions and over checks of a file's
        // owner. A drop that is refused ends the child with 126, so a test does not run with
        // root's powers unnoticed.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
                _exit(126);
            }
        }
    }
    giveLeakSuppressions(VARNELLE_LSAN_SUPPRESSIONS);
}

[[noreturn]] void execTool(const std::vector<std::string>& args, const RunOptions& options) {
    const std::string program = options.program.empty() ? VARNELLE_CAPTURE : options.program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Closed last, after the redirections, so the tool starts with 0, 1 and 2 free and its next
    // opened files take those numbers.
    if (options.closedStandard) {
        for (int fd = 0; fd <= 2; ++fd) {
            close(fd);
        }
    }
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit leaves alone the exit handlers and unflushed stdio
    // buffers copied from the test process.
    _exit(127);
}

} // namespace

// Output goes to files rather than pipes, so the wait cannot block on a full pipe that nobody
// reads. With closedStdout, which wins over stdoutTo, or with stdoutTo alone, no stdout file is
// made here and output stays empty.
Result capture(const std::vector<std::string>& args, const RunOptions& options) {
    ScratchDir streams;
    Result result;
    int pipeFds[2] = {-1, -1};
    if (options.closedStdout && pipe(pipeFds) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (options.closedStdout) {
            close(pipeFds[0]); // no reader: writes fail with EPIPE
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[1]);
        } else {
            redirect(STDOUT_FILENO, options.stdoutTo.value_or(streams / "stdout"));
        }
        redirect(STDERR_FILENO, streams / "stderr");
        prepareChild(options);
        execTool(args, options);
    }
    // The pipe has a reader as long as this copy of the read end is open, so it is closed before
    // the wait.
    if (options.closedStdout) {
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
    waitpid(pid, &result.status, 0);
    result.output = readFile(streams / "stdout");
    result.errors = readFile(streams / "stderr");
    return result;
}

// Returns without waiting: the caller has to reap the process.
pid_t start(const std::vector<std::string>& args, const RunOptions& options) {
    const pid_t pid = fork();
    if (pid == 0) {
        redirect(STDOUT_FILENO, options.stdoutTo.value_or("/dev/null"));
        redirect(STDERR_FILENO, "/dev/null");
        prepareChild(options);
        execTool(args, options);
    }
    return pid;
}

std::string descriptorTarget(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    // readlink adds no terminating null, so the string is built from the length; a process or
    // descriptor that has gone gives an empty string.
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

std::vector<OpenFile> openFilesIn(pid_t pid, const std::string& folder) {
    std::vector<OpenFile> out;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        const std::string target =
            descriptorTarget(pid, std::atoi(entry.path().filename().c_str()));
        // The slash keeps /tmp/ab out of a search for /tmp/a. The kernel gives absolute, resolved
        // paths, so folder must be one too.
        if (target.rfind(folder + "/", 0) != 0) {
            continue;
        }
        struct stat st;
        // Going through the /proc entry reaches the open file itself, so its size is found even
        // after its name is removed.
        if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.push_back({target, st.st_size});
        }
    }
    return out;
}

// The terminal is the tool's standard input, output and errors, so screen holds both streams
// mixed.
TerminalResult onTerminal(const std::vector<std::string>& args, int columns, int signal) {
    TerminalResult result;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        prepareChild({});
        execTool(args, {});
    }
    // Signal 0 means none is to be sent.
    bool sent = signal == 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // EIO once the program has gone
        }
        result.screen.append(buffer, std::size_t(n));
        // Two carriage returns show that the tool is already writing to the terminal. They are
        // counted over the whole screen, since they may come in separate reads.
        if (!sent && std::count(result.screen.begin(), result.screen.end(), '\r') >= 2) {
            kill(pid, signal);
            sent = true;
        }
    }
    close(master);
    waitpid(pid, &result.status, 0);
    return result;
}

} // namespace tool
