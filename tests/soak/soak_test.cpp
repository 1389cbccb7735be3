// soak_test.cpp - long runs: the demo over 20,000 steps and a 20,000-frame
// stream keep their memory and their pace
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr long STEPS = 20000;
constexpr long WINDOW = 1000;        // steps (or frames) between two samples
constexpr long RSS_GROWTH_KIB = 512; // allowed between the first sample and the last
constexpr double SLOWDOWN = 0.10;    // the end's pace at most 10% below the start's

// CPU seconds a process's threads have run, to the nanosecond: the first
// field of each thread's schedstat.
double cpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
            long long ns = 0;
            if (stat >> ns) {
                total += double(ns) * 1e-9;
            }
        }
        closedir(d);
    }
    return total;
}

// Resident set of a process, KiB.
long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Pace of the first seven windows after the scene has emptied against the
// last seven, and the memory.
// The pace is frames per CPU second of the process: on a shared machine the
// wall clock moves by a third between windows, the work per frame does not.
// Each side is the fastest of its seven. Only a slower end is a fault: a
// faster one is the machine having been busier at the start.
void expectFlat(const std::vector<long>& rss, const std::vector<double>& rates) {
    ASSERT_GE(rates.size(), 15u);
    const long growth = rss.back() - rss.front();
    std::printf("RSS %ld KiB after the first window, %ld KiB at the end (%+ld KiB)\n", rss.front(),
                rss.back(), growth);
    EXPECT_LT(growth, RSS_GROWTH_KIB) << "the resident set grew";
    // rates[0] covers steps 1000 to 2000, in which the last cube goes.
    const double start = *std::max_element(rates.begin() + 1, rates.begin() + 8);
    const double end = *std::max_element(rates.end() - 7, rates.end());
    std::printf("pace %.0f frames a CPU second at the start, %.0f at the end (%.3f)\n", start, end,
                end / start);
    EXPECT_GT(end, start * (1 - SLOWDOWN)) << "slower at the end";
}

// One llvmpipe thread: the pace of fifteen rasteriser threads follows whatever
// else the machine runs far more than that of one.
class Soak : public ::testing::Test {
  protected:
    void SetUp() override { setenv("LP_NUM_THREADS", "1", 1); }
};

TEST_F(Soak, DemoKeepsItsMemoryAndPaceOver20000Steps) {
    harness::VirtualDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    harness::Options options;
    options.exitAfterSteps = STEPS + 1;
    options.pauseEvery = WINDOW; // it stops itself after every window
    harness::Program program(display, options);
    std::vector<long> rss;
    std::vector<double> rates;
    double used = 0;
    for (long step = WINDOW; step <= STEPS; step += WINDOW) {
        ASSERT_TRUE(program.waitForStop(120000)) << "no stop after step " << step;
        const double now = cpuSeconds(program.processId());
        if (step > WINDOW) {
            rates.push_back(double(WINDOW) / (now - used));
        }
        used = now;
        rss.push_back(residentKib(program.processId()));
        program.resume();
    }
    const auto status = program.waitForExit(60000);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.errors();
    expectFlat(rss, rates);
}

TEST_F(Soak, StreamKeepsItsMemoryAndPaceOver20000Frames) {
    constexpr int SIDE = 160;
    constexpr std::size_t FRAME = 6 + SIDE * SIDE * 3; // "FRAME\n" and 4:4:4 planes
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(VARNELLE_CAPTURE, VARNELLE_CAPTURE, "-q", "-o", "-", "--size", "160", "--to", "19999",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::vector<char> buffer(1 << 20);
    std::size_t bytes = 0, header = 0;
    long nextSample = WINDOW;
    std::vector<long> rss;
    std::vector<double> rates;
    double used = 0;
    for (;;) {
        const ssize_t n = read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        if (header == 0) {
            header =
                std::size_t(std::find(buffer.begin(), buffer.begin() + n, '\n') - buffer.begin()) +
                1;
        }
        bytes += std::size_t(n);
        const long frames = long((bytes - header) / FRAME);
        // The last sample comes a little before the end, while it still runs.
        if (frames >= nextSample && nextSample < STEPS) {
            const double now = cpuSeconds(pid);
            if (nextSample > WINDOW) {
                rates.push_back(double(WINDOW) / (now - used));
            }
            used = now;
            rss.push_back(residentKib(pid));
            nextSample += WINDOW;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(bytes - header, std::size_t(STEPS) * FRAME);
    expectFlat(rss, rates);
}

} // namespace
