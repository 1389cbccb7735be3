// output_file_test.cpp - a file that appears whole or not at all, in-process
// in a scratch folder: each kind of target, commit and discard, the stop
// flag, and what the file tells its watch
#include "capture/output_file.h"
#include "testkit/named_case.h"
#include "testkit/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using testkit::ScratchDir;

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A folder with a file "old" (mode 0640, "old") and what the watch is told.
class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::writeFile(dir / "old", "old");
        chmod((dir / "old").c_str(), 0640);
    }
    capture::FileWatch watching() {
        return {[this] { return stop; },
                [this](const void*, const std::string& hidden) {
                    begun.push_back(hidden);
                    return true;
                },
                [this](const void*, bool was) { made.push_back(was); },
                [this](const void*) { ++ended; }, [this] { ++discarded; }};
    }
    // Opens `name` and writes "new" into it: false where either fails.
    bool openAndWrite(capture::OutputFile& out, const std::string& name) {
        std::string error;
        const bool opened = out.open(name, error);
        EXPECT_TRUE(opened) << error;
        return opened && out.write("new", 3);
    }

    ScratchDir dir;
    bool stop = false;
    std::vector<std::string> begun;
    std::vector<bool> made; // of each hidden name begun
    int ended = 0, discarded = 0;
};

// How a begun file ends: the name has the old file or the whole new one, and
// nothing else is left in the folder.
struct EndCase : testkit::NamedCase {
    const char* file; // in the folder
    enum { Commit, Discard, Destroy } end;
    const char* after; // what the name holds after
};

class Ending : public OutputFileTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ending, TheNameHoldsTheOldFileOrTheWholeNewOne) {
    const EndCase& c = GetParam();
    {
        capture::OutputFile out(watching());
        ASSERT_TRUE(openAndWrite(out, dir / c.file));
        // Until it is put in place, the name keeps what it had.
        EXPECT_EQ(testkit::readFile(dir / c.file), std::string(c.file) == "old" ? "old" : "");
        std::string error;
        if (c.end == EndCase::Commit) {
            EXPECT_TRUE(out.commit(error)) << error;
        } else if (c.end == EndCase::Discard) {
            out.discard();
        }
    }
    EXPECT_EQ(testkit::readFile(dir / c.file), c.after);
    std::vector<std::string> names = {"old"};
    if (std::string(c.file) != "old" && c.end == EndCase::Commit) {
        names.insert(names.begin(), c.file); // "new" sorts before "old"
    }
    EXPECT_EQ(dir.names(), names);
    // The watch heard of an unnamed file begun (and of the hidden name it
    // is linked under, to be renamed over an old file), and of its end
    // either way.
    ASSERT_FALSE(begun.empty());
    EXPECT_EQ(begun[0], "");
    EXPECT_LE(begun.size(), 2u);
    // The hidden name was told before it was made, and then that it was.
    EXPECT_EQ(made, std::vector<bool>(begun.size() - 1, true));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(discarded, c.end == EndCase::Commit ? 0 : 1);
    // A replaced file keeps its mode; a new one has the umask's.
    if (c.end == EndCase::Commit && std::string(c.file) == "old") {
        EXPECT_EQ(statOf(dir / "old").st_mode & 07777, 0640u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Ending,
    ::testing::Values(EndCase{"new_committed", "new", EndCase::Commit, "new"},
                      EndCase{"new_discarded", "new", EndCase::Discard, ""},
                      EndCase{"new_dropped", "new", EndCase::Destroy, ""},
                      EndCase{"replaced", "old", EndCase::Commit, "new"},
                      EndCase{"replacing_discarded", "old", EndCase::Discard, "old"},
                      EndCase{"replacing_dropped", "old", EndCase::Destroy, "old"}),
    testkit::caseName);

// Once the watch says stop, a write fails as interrupted and nothing is put
// in place: the old file stays, and the unfinished one is gone.
TEST_F(OutputFileTest, AStopFailsTheWriteAndPutsNothingInPlace) {
    capture::OutputFile out(watching());
    ASSERT_TRUE(openAndWrite(out, dir / "old"));
    stop = true;
    const std::string block(1 << 17, 'x'); // larger than the buffer: written at once
    EXPECT_FALSE(out.write(block.data(), block.size()));
    EXPECT_TRUE(out.failed());
    std::string error;
    EXPECT_FALSE(out.commit(error));
    EXPECT_EQ(error, "cannot write " + dir / "old" + ": Interrupted system call");
    EXPECT_EQ(testkit::readFile(dir / "old"), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"old"});
    EXPECT_EQ(discarded, 1);
}

// A link is written through to its target, which is replaced in its own
// folder; the link stays a link.
TEST_F(OutputFileTest, ALinkIsWrittenThroughToItsTarget) {
    ScratchDir other;
    testkit::writeFile(other / "target", "old");
    ASSERT_EQ(symlink((other / "target").c_str(), (dir / "link").c_str()), 0);
    capture::OutputFile out;
    ASSERT_TRUE(openAndWrite(out, dir / "link"));
    std::string error;
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_TRUE(S_ISLNK(statOf(dir / "link").st_mode));
    EXPECT_EQ(testkit::readFile(other / "target"), "new");
    EXPECT_EQ(other.names(), std::vector<std::string>{"target"});
}

// A device is written in place, and stays the device.
TEST_F(OutputFileTest, ADeviceIsWrittenInPlace) {
    ASSERT_EQ(symlink("/dev/null", (dir / "null").c_str()), 0);
    capture::OutputFile out(watching());
    ASSERT_TRUE(openAndWrite(out, dir / "null"));
    std::string error;
    EXPECT_TRUE(out.commit(error)) << error;
    EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
    EXPECT_TRUE(begun.empty()); // nothing unfinished to remove
}

// What cannot be an output: each names the file and the reason, at open.
TEST_F(OutputFileTest, WhatCannotBeWrittenIsRefusedAtOpen) {
    mkdir((dir / "folder").c_str(), 0755);
    const struct {
        std::string name, error;
    } cases[] = {
        {dir / "folder", "cannot write " + dir / "folder" + ": Is a directory"},
        {dir / "none/a.png", "cannot create " + dir / "none/a.png" + ": No such file or directory"},
        {dir / "old/a.png", "cannot write " + dir / "old/a.png" + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture::OutputFile out(watching());
        std::string error;
        EXPECT_FALSE(out.open(c.name, error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(begun.empty());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "old"}));
}

// A sequence's folder: accepted where it is a folder that may be written to.
TEST_F(OutputFileTest, AFolderTakesFilesWhereItIsAWritableFolder) {
    std::string error;
    EXPECT_TRUE(capture::OutputFile::folderTakes(dir / "0000.png", error)) << error;
    EXPECT_FALSE(capture::OutputFile::folderTakes(dir / "none/0000.png", error));
    EXPECT_EQ(error, "cannot create " + dir / "none/0000.png" + ": No such file or directory");
    EXPECT_FALSE(capture::OutputFile::folderTakes(dir / "old/0000.png", error));
    EXPECT_EQ(error, "cannot create " + dir / "old/0000.png" + ": Not a directory");
}

// A hidden file that a killed capture left, which nobody holds, is removed by
// the first open in its folder; one a live capture holds locked stays.
TEST_F(OutputFileTest, AnOpenRemovesHiddenFilesThatNobodyHolds) {
    testkit::writeFile(dir / ".varnelle-capture-Left00", "left");
    testkit::writeFile(dir / ".varnelle-capture-Held00", "held");
    const int held = open((dir / ".varnelle-capture-Held00").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(held, LOCK_EX), 0);
    capture::OutputFile out;
    const bool opened = openAndWrite(out, dir / "new");
    close(held);
    ASSERT_TRUE(opened);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{".varnelle-capture-Held00", "old"}));
}

} // namespace
