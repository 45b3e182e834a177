// qvracctmrg against node2's real schedd on the three nodes of the cluster
// road (node1 the central manager stand-in and the resource manager, node2
// the schedd and a startd, node3 a startd), run inside node1.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kNode1 = 0, kNode2 = 1;

bool waitUntil(const std::function<bool()>& cond, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// The files of the directory whose names begin with prefix.
std::vector<std::string> filesOf(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

// A small tmpfs over dir, filled to the last byte, in a mount namespace of
// this thread's own (the commands the test runs are forked from it and see
// it; nothing outside does). Unmounted at the end.
struct FullTmpfs {
    std::string dir, why;
    bool ok = false, mounted = false;
    explicit FullTmpfs(const std::string& d) : dir(d) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("mount namespace: ") + std::strerror(errno);
            return;
        }
        if (mount("qvfull", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
            why = std::string("tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted = true;
        const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            why = std::string("filler: ") + std::strerror(errno);
            return;
        }
        const std::string block(4096, 'f');
        ssize_t n = 0;
        while ((n = write(fd, block.data(), block.size())) > 0) {
        }
        const int e = errno;
        close(fd);
        struct statvfs st {};
        if (n == 0 || e != ENOSPC || statvfs(dir.c_str(), &st) != 0 || st.f_bavail != 0) {
            why = "the tmpfs did not fill";
            return;
        }
        ok = true;
    }
    ~FullTmpfs() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

}  // namespace

// Two completed jobs' records come over from node2's schedd into the merged
// file, which the history reader reads back, and node2's history is empty
// after; a second merge finds nothing to give, node3 (no schedd) cannot be
// reached, and a user outside the administrators is refused by the command.
TEST(AcctMrgCluster, Node2sHistoryIsMergedAndEmptied) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters in namespaces: needs root";
    E2eCluster c(E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), programs());
    if (!c.nodesReady()) GTEST_SKIP() << c.why();
    c.config_extra = "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\n";
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    TestUser u;
    ASSERT_TRUE(u.made);
    ASSERT_TRUE(c.startMasters()) << c.why();
    ASSERT_TRUE(waitUntil([&] {
        std::set<std::string> seen;
        for (auto& m : journal(c.nodeJournal(kNode1))) {
            if (m["dir"] != "in" || m["cmd"] != "228") continue;
            std::istringstream items(m["list"]);
            for (std::string item; std::getline(items, item, ',');)
                if (item.find(":1:") != std::string::npos) seen.insert(item.substr(0, item.find(':')));
        }
        return seen.count("node2") || seen.count("node3");
    })) << E2eCluster::read(c.nodeJournal(kNode1));

    RoadJob job(c, u, "#!/bin/sh\necho done\n");
    std::vector<std::string> jobs;
    for (int i = 0; i < 2; ++i) {
        job.spec.output = "job" + std::to_string(i) + ".out";
        SubmitResult r;
        ASSERT_TRUE(c.inNode(kNode2, [&] {
            r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode2)).submit(job.spec);
        }));
        ASSERT_TRUE(r.accepted());
        jobs.push_back(r.jobId);
    }
    ASSERT_TRUE(waitUntil([&] { return E2eCluster::historyRecords(c.nodeHistory(kNode2)).size() == 2; }, 300))
        << E2eCluster::read(c.nodeJournal(kNode1));

    const std::string merged = c.root() + "/merged";
    std::filesystem::create_directories(merged);
    auto merge = [&](const std::vector<std::string>& words, uid_t uid = 0, gid_t gid = 0) {
        std::vector<std::string> argv{QV_QVRACCTMRG_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        return c.runInNode(kNode1, argv, uid, gid, {}, 120);
    };
    // A full file system: the answered size does not fit, the command
    // acknowledges 0, so node2's schedd keeps its history, and nothing is
    // left behind but what filled it.
    {
        const std::string full = c.root() + "/full";
        std::filesystem::create_directories(full);
        FullTmpfs fs(full);
        ASSERT_TRUE(fs.ok) << fs.why;
        E2eCluster::CommandRun r = merge({"-h", "node2", "-d", full});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("qvracctmrg: 2512-150 Not enough available filesystem space for " + full +
                                  "/globalhist.",
                              0),
                  0u)
            << r.out;
        EXPECT_TRUE(r.out.ends_with(". Transfer from node2 aborted.\n")) << r.out;
        EXPECT_EQ(E2eCluster::historyRecords(c.nodeHistory(kNode2)).size(), 2u);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(full)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"filler"});
    }

    E2eCluster::CommandRun r = merge({"-h", "node2", "-d", merged});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<std::string> files = filesOf(merged, "globalhist.");
    ASSERT_EQ(files.size(), 1u) << r.out;
    EXPECT_EQ(std::filesystem::path(files[0]).filename().string().size(), std::string("globalhist.").size() + 12);
    struct stat st {};
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(r.out, "qvracctmrg: History transferred successfully from node2 (" + std::to_string(st.st_size) +
                         " bytes)\n");
    std::set<std::string> got;
    for (const auto& h : E2eCluster::historyRecords(files[0])) got.insert(h.job);
    EXPECT_EQ(got, std::set<std::string>(jobs.begin(), jobs.end()));
    EXPECT_TRUE(E2eCluster::historyRecords(c.nodeHistory(kNode2)).empty());
    EXPECT_TRUE(filesOf(merged, ".qvracctmrg").empty());

    // Nothing more to give: the exit code is still 0. The reservation
    // history was never written.
    std::filesystem::remove(files[0]);
    r = merge({"-h", "node2", "-d", merged});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out == "qvracctmrg: History file has a length of 0 on host node2.\n" ||
                r.out == "qvracctmrg: No history file is available on host node2.\n")
        << r.out;
    r = merge({"-R", "-h", "node2", "-d", merged});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out == "qvracctmrg: History file has a length of 0 on host node2.\n" ||
                r.out == "qvracctmrg: No history file is available on host node2.\n")
        << r.out;

    // node3 runs no schedd.
    r = merge({"-h", "node3", "-d", merged});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("qvracctmrg: 2512-021 Cannot connect to Quarv_schedd on host node3.\n"), std::string::npos)
        << r.out;

    r = merge({"-h", "node2", "-d", merged}, u.uid, u.gid);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("2512-025"), std::string::npos) << r.out << r.err;

    c.stopAll();
    EXPECT_TRUE(c.leftProcesses().empty());
    if (testing::Test::HasFailure()) c.keep();
}
