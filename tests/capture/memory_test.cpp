// memory_test.cpp - the limits on a capture's memory as read from /proc and
// the cgroups' files: tables of their texts, as kernels and containers show them
#include "capture/memory.h"
#include "testkit/named_case.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long MB = 1ULL << 20;
constexpr unsigned long long NONE = capture::NO_LIMIT;

// ---- What the machine can give --------------------------------------------------------

struct MeminfoCase : testkit::NamedCase {
    const char* text;
    unsigned long long bytes;
};

class MachineAvailable : public ::testing::TestWithParam<MeminfoCase> {};

TEST_P(MachineAvailable, IsMemAvailableAndSwapFree) {
    EXPECT_EQ(capture::machineAvailable(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MachineAvailable,
    ::testing::Values(
        MeminfoCase{"no_swap",
                    "MemTotal:       24678068 kB\nMemFree:        21554708 kB\n"
                    "MemAvailable:   22468916 kB\nSwapTotal:             0 kB\n"
                    "SwapFree:              0 kB\n",
                    22468916ULL * 1024},
        MeminfoCase{"with_swap",
                    "MemTotal:        2000000 kB\nMemAvailable:    1000000 kB\n"
                    "SwapCached:          12 kB\nSwapTotal:       4000000 kB\n"
                    "SwapFree:        3000000 kB\n",
                    4000000ULL * 1024},
        MeminfoCase{"none_available", "MemAvailable:          0 kB\nSwapFree: 0 kB\n", 0},
        // Before Linux 3.14 there is no MemAvailable: no figure to plan by.
        MeminfoCase{"old_kernel", "MemTotal: 1000 kB\nMemFree: 500 kB\nSwapFree: 0 kB\n", NONE},
        MeminfoCase{"empty", "", NONE}, MeminfoCase{"no_number", "MemAvailable: kB\n", NONE}),
    testkit::caseName);

// ---- Which cgroups hold the process ---------------------------------------------------

// A version 1 host's mounts, with the memory hierarchy at /sys/fs/cgroup/memory
// and an empty unified one.
const char* const HYBRID_MOUNTS =
    "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "44 36 0:40 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct FoldersCase : testkit::NamedCase {
    const char* cgroups;
    const char* mountinfo;
    std::vector<std::string> folders; // the group's own first, then its ancestors
};

class CgroupFolders : public ::testing::TestWithParam<FoldersCase> {};

TEST_P(CgroupFolders, AreTheGroupsAndTheirAncestorsInTheMount) {
    EXPECT_EQ(capture::memoryCgroupFolders(GetParam().cgroups, GetParam().mountinfo),
              GetParam().folders);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CgroupFolders,
    ::testing::Values(
        FoldersCase{"hybrid_nested",
                    "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/0ae8\n3:cpuset:/\n0::/\n",
                    HYBRID_MOUNTS,
                    {"/sys/fs/cgroup/memory/process_api/0ae8", "/sys/fs/cgroup/memory/process_api",
                     "/sys/fs/cgroup/memory", "/sys/fs/cgroup/unified"}},
        // The memory controller shares a hierarchy with another.
        FoldersCase{"v1_comounted",
                    "5:memory,hugetlb:/job\n",
                    "40 36 0:36 / /cg/mem rw - cgroup cgroup rw,memory,hugetlb\n",
                    {"/cg/mem/job", "/cg/mem"}},
        // A hierarchy mounted without the memory controller holds no limit.
        FoldersCase{"v1_without_memory",
                    "4:memory:/job\n",
                    "40 36 0:36 / /cg/cpu rw - cgroup cgroup rw,cpu,memoryless\n",
                    {}},
        FoldersCase{"v2_systemd",
                    "0::/user.slice/user-0.slice/session-3.scope\n",
                    "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
                    {"/sys/fs/cgroup/user.slice/user-0.slice/session-3.scope",
                     "/sys/fs/cgroup/user.slice/user-0.slice", "/sys/fs/cgroup/user.slice",
                     "/sys/fs/cgroup"}},
        // A container with its own cgroup namespace: its group is the root
        // of what it sees.
        FoldersCase{"v2_namespaced",
                    "0::/\n",
                    "720 700 0:30 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
                    {"/sys/fs/cgroup"}},
        // Docker without a cgroup namespace: the container's group is bound
        // in as the mount's root, and its ancestors are not seen.
        FoldersCase{
            "v1_bound_root",
            "11:memory:/docker/4f2a\n",
            "801 790 0:36 /docker/4f2a /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
            {"/sys/fs/cgroup/memory"}},
        FoldersCase{"v2_bound_root_child",
                    "0::/kubepods/pod7/c1\n",
                    "801 790 0:30 /kubepods/pod7 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                    {"/sys/fs/cgroup/c1", "/sys/fs/cgroup"}},
        // A group outside the mount's root, or one whose name only starts
        // like the root, is not in that mount.
        FoldersCase{"outside_the_root",
                    "0::/other\n",
                    "801 790 0:30 /kubepods /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                    {}},
        FoldersCase{"root_as_a_prefix_only",
                    "0::/kubepods-besteffort/c1\n",
                    "801 790 0:30 /kubepods /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                    {}},
        // Optional fields before the dash, and a mount point with a space.
        FoldersCase{"tagged_and_escaped",
                    "0::/a\n",
                    "25 1 0:22 / /mnt/cgroup\\040two rw shared:4 master:1 - cgroup2 none rw\n",
                    {"/mnt/cgroup two/a", "/mnt/cgroup two"}},
        FoldersCase{"no_cgroup_mounted",
                    "4:memory:/job\n0::/job\n",
                    "26 32 0:24 / /proc rw - proc proc rw\n",
                    {}},
        FoldersCase{"garbled", "nonsense\n::\n", "a b c\n - \n", {}}),
    testkit::caseName);

// ---- The tightest cgroup limit --------------------------------------------------------

using Files = std::map<std::string, std::string>;

struct LimitCase : testkit::NamedCase {
    Files files; // path to text; any other cannot be read
    unsigned long long size, room;
};

class CgroupLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CgroupLimit, IsTheTightestOverTheGroupAndItsAncestors) {
    const Files& files = GetParam().files;
    const capture::MemoryLimit found =
        capture::cgroupLimit([&](const std::string& path, std::string& text) {
            const auto at = files.find(path);
            if (at == files.end()) {
                return false;
            }
            text = at->second;
            return true;
        });
    EXPECT_EQ(found.size, GetParam().size);
    EXPECT_EQ(found.room, GetParam().room);
}

const std::string V1 = "/sys/fs/cgroup/memory";
const std::string V2 = "/sys/fs/cgroup";
const std::string V1_SELF = "4:memory:/a/b\n0::/\n";
const std::string V2_MOUNT = "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const std::string V1_NONE = "9223372036854771712\n"; // version 1's largest, no limit

std::string bytes(unsigned long long n) {
    return std::to_string(n) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, CgroupLimit,
    ::testing::Values(
        LimitCase{"v1_own_limit",
                  {{"/proc/self/cgroup", V1_SELF},
                   {"/proc/self/mountinfo", HYBRID_MOUNTS},
                   {V1 + "/a/b/memory.limit_in_bytes", bytes(1536 * MB)},
                   {V1 + "/a/b/memory.usage_in_bytes", bytes(100 * MB)},
                   {V1 + "/a/memory.limit_in_bytes", V1_NONE},
                   {V1 + "/a/memory.usage_in_bytes", bytes(900 * MB)},
                   {V1 + "/memory.limit_in_bytes", V1_NONE},
                   {V1 + "/memory.usage_in_bytes", bytes(5000 * MB)}},
                  1536 * MB,
                  1436 * MB},
        // A parent's limit binds its children, less what all of them use.
        LimitCase{"v1_parent_binds",
                  {{"/proc/self/cgroup", V1_SELF},
                   {"/proc/self/mountinfo", HYBRID_MOUNTS},
                   {V1 + "/a/b/memory.limit_in_bytes", bytes(1536 * MB)},
                   {V1 + "/a/b/memory.usage_in_bytes", bytes(100 * MB)},
                   {V1 + "/a/memory.limit_in_bytes", bytes(1024 * MB)},
                   {V1 + "/a/memory.usage_in_bytes", bytes(700 * MB)}},
                  1024 * MB,
                  324 * MB},
        // The inactive file cache is dropped before the OOM killer comes.
        LimitCase{"v1_inactive_cache_is_room",
                  {{"/proc/self/cgroup", V1_SELF},
                   {"/proc/self/mountinfo", HYBRID_MOUNTS},
                   {V1 + "/a/b/memory.limit_in_bytes", bytes(1024 * MB)},
                   {V1 + "/a/b/memory.usage_in_bytes", bytes(900 * MB)},
                   {V1 + "/a/b/memory.stat",
                    "cache 800\ninactive_file 1\ntotal_inactive_file " + bytes(600 * MB)}},
                  1024 * MB,
                  724 * MB},
        // Memory and swap together, where swap is counted.
        LimitCase{"v1_memsw_binds",
                  {{"/proc/self/cgroup", V1_SELF},
                   {"/proc/self/mountinfo", HYBRID_MOUNTS},
                   {V1 + "/a/b/memory.limit_in_bytes", bytes(1024 * MB)},
                   {V1 + "/a/b/memory.usage_in_bytes", bytes(200 * MB)},
                   {V1 + "/a/b/memory.memsw.limit_in_bytes", bytes(1536 * MB)},
                   {V1 + "/a/b/memory.memsw.usage_in_bytes", bytes(1000 * MB)}},
                  1536 * MB,
                  536 * MB},
        LimitCase{"v1_over_its_limit",
                  {{"/proc/self/cgroup", V1_SELF},
                   {"/proc/self/mountinfo", HYBRID_MOUNTS},
                   {V1 + "/a/b/memory.limit_in_bytes", bytes(100 * MB)},
                   {V1 + "/a/b/memory.usage_in_bytes", bytes(120 * MB)}},
                  100 * MB,
                  0},
        LimitCase{"v1_unlimited",
                  {{"/proc/self/cgroup", V1_SELF},
                   {"/proc/self/mountinfo", HYBRID_MOUNTS},
                   {V1 + "/a/b/memory.limit_in_bytes", V1_NONE},
                   {V1 + "/a/b/memory.usage_in_bytes", bytes(100 * MB)}},
                  NONE,
                  NONE},
        LimitCase{"v2_parent_binds",
                  {{"/proc/self/cgroup", "0::/a/b\n"},
                   {"/proc/self/mountinfo", V2_MOUNT},
                   {V2 + "/a/b/memory.max", "max\n"},
                   {V2 + "/a/b/memory.current", bytes(50 * MB)},
                   {V2 + "/a/memory.max", bytes(3072 * MB)},
                   {V2 + "/a/memory.current", bytes(1000 * MB)},
                   {V2 + "/a/memory.stat", "anon 1\nfile 5\ninactive_file " + bytes(24 * MB)}},
                  3072 * MB,
                  2096 * MB},
        // Version 2's root has no memory.max, nor a group whose controller
        // is not enabled.
        LimitCase{"v2_no_controller",
                  {{"/proc/self/cgroup", "0::/a\n"},
                   {"/proc/self/mountinfo", V2_MOUNT},
                   {V2 + "/a/memory.current", bytes(50 * MB)}},
                  NONE,
                  NONE},
        // A limit whose use cannot be read is no figure to plan by.
        LimitCase{"v2_no_usage",
                  {{"/proc/self/cgroup", "0::/a\n"},
                   {"/proc/self/mountinfo", V2_MOUNT},
                   {V2 + "/a/memory.max", bytes(100 * MB)}},
                  NONE,
                  NONE},
        LimitCase{"unreadable_proc", {{"/proc/self/cgroup", "0::/a\n"}}, NONE, NONE},
        LimitCase{"garbled_limit",
                  {{"/proc/self/cgroup", "0::/a\n"},
                   {"/proc/self/mountinfo", V2_MOUNT},
                   {V2 + "/a/memory.max", "lots\n"},
                   {V2 + "/a/memory.current", bytes(1)}},
                  NONE,
                  NONE},
        // Both hierarchies hold limits: the tighter binds.
        LimitCase{"both_versions",
                  {{"/proc/self/cgroup", "4:memory:/a\n0::/b\n"},
                   {"/proc/self/mountinfo", HYBRID_MOUNTS},
                   {V1 + "/a/memory.limit_in_bytes", bytes(800 * MB)},
                   {V1 + "/a/memory.usage_in_bytes", bytes(100 * MB)},
                   {V2 + "/unified/b/memory.max", bytes(600 * MB)},
                   {V2 + "/unified/b/memory.current", bytes(100 * MB)}},
                  600 * MB,
                  500 * MB}),
    testkit::caseName);

// The room for resident memory is the tighter of the cgroups' and the
// machine's.
TEST(MemoryLimit, TheTighterOfTheCgroupAndTheMachine) {
    for (const unsigned long long available : {400 * MB, 600 * MB}) {
        SCOPED_TRACE(available);
        const Files files = {{"/proc/self/cgroup", "0::/a\n"},
                             {"/proc/self/mountinfo", V2_MOUNT},
                             {V2 + "/a/memory.max", bytes(1000 * MB)},
                             {V2 + "/a/memory.current", bytes(500 * MB)},
                             {"/proc/meminfo", "MemAvailable: " + std::to_string(available >> 10) +
                                                   " kB\nSwapFree: 0 kB\n"}};
        const capture::MemoryLimit found =
            capture::memoryLimit([&](const std::string& path, std::string& text) {
                const auto at = files.find(path);
                if (at == files.end()) {
                    return false;
                }
                text = at->second;
                return true;
            });
        const bool machine = available < 500 * MB;
        EXPECT_EQ(found.kind,
                  machine ? capture::MemoryLimit::Machine : capture::MemoryLimit::Cgroup);
        EXPECT_EQ(found.room, machine ? available : 500 * MB);
        EXPECT_EQ(found.size, machine ? available : 1000 * MB);
    }
}

} // namespace
