// The file system monitor of the real master on a real file system: a
// 4 MiB tmpfs with 200 inodes that the master's child mounts in a mount
// namespace of its own, holding every directory the master watches. The test
// fills and frees it through the master's root (/proc/<pid>/root) and sees
// the actions as the daemons (peers on their ports) and the mail drop see
// them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MasterNode.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/Peer.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// "/proc/<pid><rest>".
std::string procPath(pid_t pid, const char* rest) {
    std::string p = "/proc/";
    p += std::to_string(pid);
    p += rest;
    return p;
}

// The watched directories on the file system, as the master names them.
const char* const Dirs[] = {"log", "save", "spool", "execute", "acct"};

// What one daemon received of the monitor's sends: "45", "111:0", ...
std::vector<std::string> controls(const Peer& p) {
    static const std::set<int> watched = {45, 46, 111, 112, 113, 145};
    std::vector<std::string> out;
    for (const Received& r : p.received()) {
        if (!watched.count(r.command)) continue;
        std::string s = std::to_string(r.command);
        if (r.command != 45 && r.command != 46) {
            // One integer element: its type code, then the value.
            BodyReader b = r.reader();
            b.readInt();
            s += ":";
            s += std::to_string(b.readInt());
            if (!b.ok() || !b.atEnd()) s += "?";
        }
        out.push_back(s);
    }
    return out;
}

class FsMonitorNode {
public:
    FsMonitorNode() : node(171) {
        fs = node.root + "/fs";
        std::filesystem::create_directory(fs);
        const std::string& f = fs;
        node.keywords["LOG"] = f + "/log";
        node.keywords["SAVELOGS"] = f + "/save";
        node.keywords["SPOOL"] = f + "/spool";
        node.keywords["EXECUTE_DIR"] = f + "/execute";
        node.keywords["HISTORY"] = f + "/acct/history";
        node.keywords["RESERVATION_HISTORY"] = f + "/acct/reservations";
        node.keywords["ACCT"] = "A_ON A_RES";
        node.keywords["FS_INTERVAL"] = "1";
        node.keywords["FS_NOTIFY"] = "3.5MB, 3.8MB";
        node.keywords["FS_SUSPEND"] = "2.5MB, 2.8MB";
        node.keywords["FS_TERMINATE"] = "1.2MB, 1.5MB";
        node.writeConfiguration();
        // The child: a mount namespace of its own, the tmpfs, the directories
        // and 900,000 bytes already used (3.29 MB free: below the notify
        // range). Prepared here, used there without allocating.
        static std::string mount_point, dirs[std::size(Dirs)], prefill;
        mount_point = fs;
        for (size_t i = 0; i < std::size(Dirs); ++i) dirs[i] = fs + "/" + Dirs[i];
        prefill = fs + "/prefill";
        node.before_exec = [] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("qvfsmon", mount_point.c_str(), "tmpfs", 0, "size=4m,nr_inodes=200,mode=0755") != 0)
                return false;
            for (const std::string& d : dirs)
                if (mkdir(d.c_str(), 0755) != 0) return false;
            int fd = open(prefill.c_str(), O_WRONLY | O_CREAT, 0644);
            static char block[4096];
            for (int i = 0; fd >= 0 && i < 220; ++i)
                if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return false;
            return fd >= 0 && close(fd) == 0;
        };
        for (const char* k : {"SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT", "CENTRAL_MANAGER_STREAM_PORT"})
            for (int c : {111, 112, 113, 145}) peers[k].on(c, [](Exchange& x) { x.answer(1); });
    }
    // The peers play the daemons on their ports, once the master's start-up
    // has found those ports free.
    void listen() {
        for (auto& [k, p] : peers)
            if (p.listenTcp(node.address.c_str(), node.port(k.c_str())) != node.port(k.c_str()))
                ADD_FAILURE() << "cannot listen on " << node.address << ":" << node.port(k.c_str());
    }
    ~FsMonitorNode() {
        node.stop();
        for (auto& [k, p] : peers) p.stop();
    }

    // A path on the master's tmpfs, seen through its root.
    std::string onFs(const std::string& rel) const {
        std::string p = procPath(pid, "/root");
        p += fs;
        if (!rel.empty()) p += "/";
        p += rel;
        return p;
    }
    int64_t freeBytes() const {
        struct statfs s;
        if (statfs(onFs("").c_str(), &s) != 0) return -1;
        return static_cast<int64_t>(s.f_bsize) * static_cast<int64_t>(s.f_bfree);
    }
    // Writes one more file so that less than target bytes stay free.
    void fillBelow(int64_t target) {
        const int64_t need = freeBytes() - target + 4096;
        ASSERT_GT(need, 0);
        std::string name = "fill";
        name += std::to_string(fills++);
        const std::string path = onFs(name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
        std::string block(4096, 'x');
        for (int64_t done = 0; done < need; done += 4096)
            ASSERT_EQ(write(fd, block.data(), block.size()), 4096);
        close(fd);
        ASSERT_LT(freeBytes(), target);
    }
    void freeAll() {
        std::filesystem::remove(onFs("prefill"));
        for (int i = 0; i < fills; ++i) {
            std::string name = "fill";
            name += std::to_string(i);
            std::filesystem::remove(onFs(name));
        }
    }

    // The mails of one subject, in full.
    std::vector<std::string> mails(const std::string& subject) const {
        std::string line = "Subject: ";
        line += subject;
        line += "\n";
        std::vector<std::string> out;
        for (const std::string& m : node.mails())
            if (has(m, line)) out.push_back(m);
        return out;
    }
    bool waitForMails(const std::string& subject, size_t n, int seconds = 60) const {
        return MasterNode::waitUntil([&] { return mails(subject).size() >= n; }, seconds);
    }
    bool waitForControls(const char* daemon, size_t n, int seconds = 60) {
        return MasterNode::waitUntil([&] { return controls(peers.at(daemon)).size() >= n; }, seconds);
    }
    std::string mountNamespace() const {
        char buf[64] = {};
        ssize_t n = readlink(procPath(pid, "/ns/mnt").c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, n) : std::string();
    }

    MasterNode node;
    std::string fs;
    pid_t pid = -1;
    int fills = 0;
    std::map<std::string, Peer> peers;
};

// Whether any process is in that mount namespace.
bool namespaceInUse(const std::string& ns) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        char buf[64] = {};
        if (readlink((e.path().string() + "/ns/mnt").c_str(), buf, sizeof buf - 1) > 0 && ns == buf) return true;
    }
    return false;
}

TEST(MasterFileSystemMonitor, FilledFreedAndFilledFurtherOnATmpfs) {
    FsMonitorNode n;
    ASSERT_EQ(StreamSecurity::setupDaemon((n.node.root + "/etc/secret").c_str()), 0);
    n.pid = n.node.start({"-f"});
    std::string fsmsg = "\nDirectory(ies) =";
    for (const char* d : {"/log, ", "/save, ", "/spool, ", "/execute, ", "/acct/\n"}) {
        fsmsg += n.fs;
        fsmsg += d;
    }

    // Start: the first check, inside the set-up, before any daemon starts,
    // finds 3.29 MB free: the notify mail.
    int rc = -1;
    MasterNode::waitUntil([&] {
        return !n.mails("File System Size Low").empty() || (rc = MasterNode::waitExit(n.pid, 0)) >= 0;
    });
    if (rc == 125) GTEST_SKIP() << "a mount namespace with a tmpfs cannot be made here";
    ASSERT_EQ(n.mails("File System Size Low").size(), 1u) << n.node.log() << n.node.err();
    for (const char* d : {"Quarv_negotiator", "Quarv_schedd", "Quarv_startd", "Quarv_resource_mgr"})
        ASSERT_TRUE(MasterNode::waitUntil([&] { return !n.node.startedPids(d).empty(); })) << d << n.node.log();
    n.listen();
    const std::string ns = n.mountNamespace();
    ASSERT_FALSE(ns.empty());
    {
        const std::string log = n.node.log();
        const size_t low = log.find("File System Size has fallen below the specified lower Notify threshhold of "
                                    "3.50 MB\nit is currently at 3.29 MB\n");
        ASSERT_NE(low, std::string::npos) << log;
        EXPECT_LT(low, log.find("Leaving Master::init_params"));
        EXPECT_LT(low, log.find("Quarv_schedd started, pid = "));
        const std::string mail = n.mails("File System Size Low")[0];
        EXPECT_TRUE(has(mail, fsmsg + "File System Size has fallen below the specified lower Notify threshhold of "
                                      "3.50 MB\nit is currently at 3.29 MB"))
            << mail;
        // One size and one inode monitor hold the six directories.
        EXPECT_TRUE(has(log, "Found existing filesystem object for reservation history directory\n")) << log;
        EXPECT_TRUE(has(log, "Found existing inode object for spool\n"));
        EXPECT_TRUE(has(log, "Notify Interval = 1 minute\n\tFilesystem Size Notify range = 3.50 MB bytes to 3.80 "
                             "MB bytes\n\tFilesystem Size Suspend range = 2.50 MB bytes to 2.80 MB bytes \n"));
    }
    for (const auto& [k, p] : n.peers) EXPECT_TRUE(controls(p).empty()) << k;

    // Below the suspend range; a reconfiguration builds a new set whose first
    // check drains both daemons and switches everything off, and notifies
    // again, the space being still short.
    n.fillBelow(2500000);
    kill(n.pid, SIGHUP);
    ASSERT_TRUE(n.waitForControls("SCHEDD_STREAM_PORT", 5)) << n.node.log();
    ASSERT_TRUE(n.waitForControls("STARTD_STREAM_PORT", 3));
    ASSERT_TRUE(n.waitForControls("CENTRAL_MANAGER_STREAM_PORT", 2));
    ASSERT_TRUE(n.waitForMails("Quarvel suspended", 1));
    ASSERT_TRUE(n.waitForMails("File System Size Low", 2));
    EXPECT_EQ(controls(n.peers["SCHEDD_STREAM_PORT"]), (std::vector<std::string>{"45", "111:0", "112:0", "113:0", "145:0"}));
    EXPECT_EQ(controls(n.peers["STARTD_STREAM_PORT"]), (std::vector<std::string>{"45", "111:0", "112:0"}));
    EXPECT_EQ(controls(n.peers["CENTRAL_MANAGER_STREAM_PORT"]), (std::vector<std::string>{"111:0", "112:0"}));
    {
        const std::string mail = n.mails("Quarvel suspended")[0];
        EXPECT_TRUE(has(mail, fsmsg + "File System Size has fallen below the specified lower Suspend threshhold of "
                                      "2.50 MB\nit is currently at "))
            << mail;
        EXPECT_TRUE(has(mail, "\nQuarvel logs are being stopped\nQuarvel savelogs are being stopped\nSchedd is being "
                              "drained\nStartd is being drained\nAccounting is being turned off\nReservation "
                              "accounting is being turned off"))
            << mail;
        EXPECT_TRUE(MasterNode::waitUntil([&] { return has(n.node.log(), "Logs being turned off\n"); }));
    }

    // Freed: the set's next check (the timer's, a minute after it was built)
    // resumes the daemons and switches everything on, and the notify range
    // recovers. Nothing else fires: the terminate range never fell.
    n.freeAll();
    ASSERT_TRUE(n.waitForControls("SCHEDD_STREAM_PORT", 10, 180)) << n.node.log();
    ASSERT_TRUE(n.waitForControls("STARTD_STREAM_PORT", 6));
    ASSERT_TRUE(n.waitForControls("CENTRAL_MANAGER_STREAM_PORT", 4));
    ASSERT_TRUE(n.waitForMails("Quarvel resumed", 1));
    ASSERT_TRUE(n.waitForMails("Filesystem Space recovered", 1));
    EXPECT_EQ(controls(n.peers["SCHEDD_STREAM_PORT"]),
              (std::vector<std::string>{"45", "111:0", "112:0", "113:0", "145:0", "46", "111:1", "112:1", "113:1",
                                        "145:1"}));
    EXPECT_EQ(controls(n.peers["STARTD_STREAM_PORT"]),
              (std::vector<std::string>{"45", "111:0", "112:0", "46", "111:1", "112:1"}));
    EXPECT_EQ(controls(n.peers["CENTRAL_MANAGER_STREAM_PORT"]),
              (std::vector<std::string>{"111:0", "112:0", "111:1", "112:1"}));
    {
        const std::string mail = n.mails("Quarvel resumed")[0];
        EXPECT_TRUE(has(mail, fsmsg + "File System Size has risen above the upper Suspend threshhold of 2.80 MB\nit "
                                      "is currently at 4.19 MB\nQuarvel logs are being resumed\nQuarvel savelogs are "
                                      "being resumed\nSchedd is being resumed\nStartd is being resumed\nAccounting is "
                                      "being turned on\nReservation accounting is being turned on"))
            << mail;
        EXPECT_TRUE(has(n.mails("Filesystem Space recovered")[0],
                        fsmsg + "File System Size has recovered and is now above specified upper Notify threshhold of "
                                "3.80 MB\nit is currently at 4.19 MB"));
        EXPECT_TRUE(MasterNode::waitUntil([&] { return has(n.node.log(), "\nResuming logs\n"); }));
    }
    EXPECT_EQ(n.mails("File System Size Low").size(), 2u);
    EXPECT_EQ(n.mails("Quarvel suspended").size(), 1u);
    EXPECT_TRUE(n.mails("Quarvel terminated").empty());

    // Filled further, below the terminate range: the master mails and shuts
    // down with its daemons.
    n.fillBelow(1200000);
    kill(n.pid, SIGHUP);
    EXPECT_EQ(MasterNode::waitExit(n.pid, 120), 0) << n.node.log();
    ASSERT_TRUE(n.waitForMails("Quarvel terminated", 1));
    EXPECT_EQ(n.mails("Quarvel terminated").size(), 1u);
    EXPECT_TRUE(has(n.mails("Quarvel terminated")[0],
                    "Quarvel is being terminated because Filesystem ID = "))
        << n.mails("Quarvel terminated")[0];
    EXPECT_TRUE(has(n.mails("Quarvel terminated")[0],
                    fsmsg + "File System Size has fallen below the specified lower Terminate threshhold of 1.20 MB\n"));
    EXPECT_TRUE(has(n.node.log(), "File System Size has fallen below the specified lower Terminate threshhold of "));

    // The daemons end; with them the namespace and its tmpfs go.
    n.node.stop();
    EXPECT_TRUE(MasterNode::waitUntil([&] { return !namespaceInUse(ns); })) << ns;
}

}  // namespace
