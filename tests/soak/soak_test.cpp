// soak_test.cpp - long runs: the demo over 20,000 steps and a 20,000-frame
// stream keep their memory and their pace
#include "testkit/child_process.h"
#include "testkit/exit_status.h"
#include "testkit/window_harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <vector>

namespace {

constexpr long STEPS = 20000;
constexpr long LEAD = 12000;         // steps the first run has made when the second starts
constexpr long SETTLED = 2000;       // steps after which the second run's scene is empty
constexpr long SAMPLE = 100;         // steps (or frames) between two samples
constexpr long MEMORY_EVERY = 1000;  // steps (or frames) between two samples of the memory
constexpr long RSS_GROWTH_KIB = 512; // allowed between the first sample and the last
constexpr double SLOWDOWN = 0.10;    // late frames at most 10% dearer than early ones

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

// The pace is compared side by side. A late run (steps LEAD + SETTLED on) and
// an early one (steps SETTLED on) of the same program go at once on the same
// processors, and each sample is the cost of a late frame over that of an
// early one in the same span of time. Whatever else the machine does in that
// span (a busy neighbour, a slower clock, time stolen by the host) weighs on
// both, and cancels out; work of the program's own that grows with the step
// does not. The cost is CPU time a frame, and the verdict the median sample.
struct Pace {
    std::vector<double> ratios; // late cost / early cost, a sample each
    double lateCpu = 0, earlyCpu = 0;
    long lateFrames = 0, earlyFrames = 0;

    // The two runs' CPU time and frames so far; a sample once both have moved.
    void sample(double late, long lateDone, double early, long earlyDone) {
        if (lateFrames > 0 && lateDone > lateFrames && earlyDone > earlyFrames) {
            const double lateCost = (late - lateCpu) / double(lateDone - lateFrames);
            const double earlyCost = (early - earlyCpu) / double(earlyDone - earlyFrames);
            ratios.push_back(lateCost / earlyCost);
        }
        lateCpu = late;
        earlyCpu = early;
        lateFrames = lateDone;
        earlyFrames = earlyDone;
    }
};

void expectFlat(const std::vector<long>& rss, Pace pace) {
    ASSERT_GE(rss.size(), 2u);
    const long growth = rss.back() - rss.front();
    std::printf("RSS %ld KiB after the first sample, %ld KiB at the end (%+ld KiB)\n", rss.front(),
                rss.back(), growth);
    EXPECT_LT(growth, RSS_GROWTH_KIB) << "the resident set grew";
    ASSERT_GE(pace.ratios.size(), 20u);
    std::vector<double>& r = pace.ratios;
    std::sort(r.begin(), r.end());
    const double median = r[r.size() / 2];
    std::printf("a frame after step %ld costs %.3f times one after step %ld (median of %zu "
                "samples side by side; from %.3f to %.3f)\n",
                LEAD + SETTLED, median, SETTLED, r.size(), r.front(), r.back());
    EXPECT_LT(median, 1 + SLOWDOWN) << "late frames cost more than early ones";
}

// One llvmpipe thread, and every process of the test on one processor, the
// first this one may use: the two runs share its caches and whatever else
// runs there, rather than each keep a place of its own, which on a busy
// machine can be the worse one for the whole run.
class Soak : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("LP_NUM_THREADS", "1", 1);
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
};

TEST_F(Soak, DemoKeepsItsMemoryAndPaceOver20000Steps) {
    harness::VirtualDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    harness::Options options;
    options.exitAfterSteps = STEPS + 1;
    options.pauseEvery = SAMPLE; // each run stops itself after every sample
    harness::Program late(display, options);
    std::vector<long> rss;
    const auto stopped = [](harness::Program& p, long step) {
        const bool ok = p.waitForStop(120000);
        EXPECT_TRUE(ok) << "no stop after step " << step;
        return ok;
    };
    for (long step = SAMPLE; step <= LEAD; step += SAMPLE) {
        ASSERT_TRUE(stopped(late, step));
        if (step % MEMORY_EVERY == 0) {
            rss.push_back(residentKib(late.processId()));
        }
        if (step < LEAD) {
            late.resume();
        }
    }
    // A display of its own, so that neither window covers the other.
    harness::VirtualDisplay earlyDisplay;
    ASSERT_TRUE(earlyDisplay.ok()) << "Xvfb did not start";
    harness::Program early(earlyDisplay, options);
    Pace pace;
    for (long step = SAMPLE; LEAD + step <= STEPS; step += SAMPLE) {
        late.resume();
        ASSERT_TRUE(stopped(late, LEAD + step));
        ASSERT_TRUE(stopped(early, step));
        if ((LEAD + step) % MEMORY_EVERY == 0) {
            rss.push_back(residentKib(late.processId()));
        }
        if (step >= SETTLED) {
            pace.sample(cpuSeconds(late.processId()), LEAD + step, cpuSeconds(early.processId()),
                        step);
        }
        early.resume();
    }
    late.resume();
    const auto status = late.waitForExit(60000);
    EXPECT_TRUE(testkit::exitedWith(status, 0)) << late.errors();
    expectFlat(rss, pace);
}

// A stream of small frames on a pipe that this test reads, from step `from`.
struct Stream {
    static constexpr int SIDE = 160;
    static constexpr std::size_t FRAME = 6 + SIDE * SIDE * 3; // "FRAME\n" and 4:4:4 planes
    pid_t pid = -1;
    int fd = -1;
    std::size_t bytes = 0, header = 0;
    int status = 0;

    explicit Stream(long from) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        testkit::Command command;
        command.argv = {VARNELLE_CAPTURE,     "-q",   "-o",   "-", "--size", "160", "--from",
                        std::to_string(from), "--to", "19999"};
        command.stdoutFd = fds[1];
        command.prepare = [&] { close(fds[0]); };
        pid = testkit::spawn(command);
        close(fds[1]);
        fd = fds[0];
    }
    ~Stream() {
        if (fd >= 0) {
            close(fd);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    long frames() const { return header ? long((bytes - header) / FRAME) : 0; }
    // Reads what is there; false at the end of the stream, once it has been
    // waited for.
    bool read(std::vector<char>& buffer) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            close(fd);
            fd = -1;
            waitpid(pid, &status, 0);
            return false;
        }
        if (header == 0) {
            header =
                std::size_t(std::find(buffer.begin(), buffer.begin() + n, '\n') - buffer.begin()) +
                1;
        }
        bytes += std::size_t(n);
        return true;
    }
};

// The early stream starts at step SETTLED, past the busy scene, whose frames
// cost more than the empty ones the late stream draws by then: it would
// otherwise spend much of the time both run getting there. Samples begin
// once the late one has passed step LEAD + SETTLED.
TEST_F(Soak, StreamKeepsItsMemoryAndPaceOver20000Frames) {
    Stream late(0);
    ASSERT_GT(late.pid, 0);
    std::optional<Stream> early;
    std::vector<char> buffer(1 << 20);
    std::vector<long> rss;
    Pace pace;
    long nextMemory = MEMORY_EVERY, nextSample = 0;
    while (late.fd >= 0) {
        pollfd p[2] = {{late.fd, POLLIN, 0}, {early ? early->fd : -1, POLLIN, 0}};
        poll(p, 2, 1000);
        if (p[0].revents && late.read(buffer) && late.frames() >= nextMemory &&
            nextMemory < STEPS) {
            rss.push_back(residentKib(late.pid));
            nextMemory += MEMORY_EVERY;
        }
        if (early && p[1].revents) {
            early->read(buffer);
        }
        if (!early && late.frames() >= LEAD) {
            early.emplace(SETTLED);
        }
        // Samples while both run, until the late one is nearly done.
        if (early && early->frames() >= nextSample && late.frames() >= LEAD + SETTLED &&
            late.frames() < STEPS - SAMPLE) {
            pace.sample(cpuSeconds(late.pid), late.frames(), cpuSeconds(early->pid),
                        early->frames());
            nextSample = early->frames() + SAMPLE;
        }
    }
    EXPECT_TRUE(testkit::exitedWith(late.status, 0)) << "status " << late.status;
    EXPECT_EQ(late.bytes - late.header, std::size_t(STEPS) * Stream::FRAME);
    expectFlat(rss, pace);
}

} // namespace
