// The node namespaces against the real kernel: programs in the nodes talk to
// each other over the bridge and to nothing else, a node cut off and joined
// again keeps its processes, and nothing of a harness outlives it, even when
// the process that made it is killed.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/NodeNamespaces.h"
#include "util/testing/TestPort.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The network namespaces any task of the machine is in now.
std::set<unsigned long> liveNetNamespaces() {
    std::set<unsigned long> out;
    std::error_code ec;
    for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = p.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code tec;
        for (const auto& t : std::filesystem::directory_iterator(p.path() / "task", tec)) {
            struct stat st{};
            if (stat((t.path() / "ns/net").c_str(), &st) == 0) out.insert(static_cast<unsigned long>(st.st_ino));
        }
    }
    return out;
}

// Any of the namespaces in a task, an open descriptor of this process or a
// mount of this process's mount namespace.
std::vector<std::string> traces(const std::vector<unsigned long>& inodes) {
    std::vector<std::string> out;
    const std::set<unsigned long> live = liveNetNamespaces();
    const std::string mounts = readFile("/proc/self/mountinfo");
    std::set<std::string> fds;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        fds.insert(std::filesystem::read_symlink(f.path(), lec).string());
    }
    for (unsigned long ino : inodes) {
        const std::string ns = "net:[" + std::to_string(ino) + "]";
        if (live.count(ino)) out.push_back("a task in " + ns);
        if (fds.count(ns)) out.push_back("a descriptor of " + ns);
        if (mounts.find(ns) != std::string::npos) out.push_back("a mount of " + ns);
    }
    return out;
}

// The links of the root namespace (this process's) among the names.
std::vector<std::string> rootLinksAmong(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    const std::set<std::string> wanted(names.begin(), names.end());
    if (struct if_nameindex* all = if_nameindex()) {
        for (struct if_nameindex* i = all; i->if_index != 0; ++i)
            if (wanted.count(i->if_name)) out.push_back(i->if_name);
        if_freenameindex(all);
    }
    return out;
}

class NodeNamespacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!NodeNamespaces::available(why)) GTEST_SKIP() << "network namespaces cannot be made here: " << why;
        char tmpl[] = "/tmp/qv-netns-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        port_ = qvtest::freePortBelowEphemeral("127.0.0.1");
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::string nextOut() { return dir_ + "/out" + std::to_string(++outs_); }

    // The probe's line, after it ended.
    std::string run(NodeNamespaces& ns, int node, const std::vector<std::string>& args) {
        std::vector<std::string> argv{QV_NSPROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = nextOut();
        const pid_t pid = ns.spawn(node, argv, {}, out, "");
        if (pid < 0) return "spawn: " + ns.why();
        const int code = ns.wait(pid, 60);
        if (code < 0) {
            ns.stop(pid, 5);
            return "the probe did not end";
        }
        std::string line = readFile(out);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    // A server in the node on its address, once it listens (-1: it did not).
    pid_t serve(NodeNamespaces& ns, int node) {
        const std::string out = nextOut();
        const pid_t pid = ns.spawn(node, {QV_NSPROBE, "serve", ns.address(node), std::to_string(port_)}, {}, out, "");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid > 0 && std::chrono::steady_clock::now() < end) {
            const std::string said = readFile(out);
            if (said.find("listening") != std::string::npos) return pid;
            if (said.find("failed") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the server in node" << node << " did not listen: " << readFile(out);
        return -1;
    }

    std::string connect(NodeNamespaces& ns, int from, const std::string& address, int ms = 5000) {
        return run(ns, from, {"connect", address, std::to_string(port_), std::to_string(ms)});
    }

    std::string hello(int node, pid_t pid) {
        return "connected hello from node" + std::to_string(node) + " " + std::to_string(pid);
    }

    std::string dir_;
    int port_ = 0;
    int outs_ = 0;
};

TEST_F(NodeNamespacesTest, ThreeNodesReachEachOtherAndNothingElse) {
    char root_name[256] = {};
    gethostname(root_name, sizeof root_name - 1);
    // The root namespace listens on the port the nodes try on their own
    // loopback: reaching it would connect.
    const int root_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(root_listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(root_listener, 4), 0);

    NodeNamespaces ns(3);
    ASSERT_TRUE(ns.ok()) << ns.why();
    EXPECT_EQ(ns.count(), 3);
    EXPECT_EQ(ns.address(2), "10.77.0.2");
    EXPECT_EQ(rootLinksAmong(ns.linkNames()), std::vector<std::string>{});

    for (int i = 1; i <= 3; ++i) EXPECT_EQ(run(ns, i, {"hostname"}), "node" + std::to_string(i));
    char still[256] = {};
    gethostname(still, sizeof still - 1);
    EXPECT_STREQ(still, root_name);

    const pid_t server = serve(ns, 2);
    ASSERT_GT(server, 0);
    EXPECT_EQ(connect(ns, 1, "10.77.0.2"), hello(2, server));
    EXPECT_EQ(connect(ns, 3, "10.77.0.2"), hello(2, server));

    // A UDP connect only looks the route up: nothing is sent.
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"connect", "127.0.0.1", std::to_string(port_), "5000"}, "failed Connection refused"},
        {{"route", "192.0.2.1"}, "failed Network is unreachable"},
        {{"route", "10.77.1.1"}, "failed Network is unreachable"},
        {{"route", "10.77.0.200"}, "route"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(ns, 1, c.args), c.line) << c.args[0] << " " << c.args[1];
    close(root_listener);
}

TEST_F(NodeNamespacesTest, CutOffStopsTrafficAndReconnectRestoresItWhileTheProcessesRun) {
    NodeNamespaces ns(2);
    ASSERT_TRUE(ns.ok()) << ns.why();
    const pid_t server = serve(ns, 2);
    ASSERT_GT(server, 0);
    ASSERT_EQ(connect(ns, 1, "10.77.0.2"), hello(2, server));

    ASSERT_TRUE(ns.cutOff(2)) << ns.why();
    const std::string cut = connect(ns, 1, "10.77.0.2", 1500);
    EXPECT_EQ(cut.rfind("failed ", 0), 0u) << cut;
    EXPECT_EQ(ns.wait(server, 0), -1) << "the server ended while its node was cut off";

    ASSERT_TRUE(ns.reconnect(2)) << ns.why();
    // The first tries may still meet the address resolution that failed
    // while the node was away.
    std::string back;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do back = connect(ns, 1, "10.77.0.2", 2000);
    while (back != hello(2, server) && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(back, hello(2, server));
}

TEST_F(NodeNamespacesTest, TwoHarnessesSideBySideDoNotSeeEachOther) {
    NodeNamespaces a(2), b(3);
    ASSERT_TRUE(a.ok()) << a.why();
    ASSERT_TRUE(b.ok()) << b.why();
    const pid_t server = serve(a, 2);
    ASSERT_GT(server, 0);
    const pid_t other = serve(b, 3);
    ASSERT_GT(other, 0);

    EXPECT_EQ(connect(a, 1, "10.77.0.2"), hello(2, server));
    // b's node2 has the address but no server.
    EXPECT_EQ(connect(b, 1, "10.77.0.2"), "failed Connection refused");
    // a has no node3.
    const std::string none = connect(a, 1, "10.77.0.3", 1500);
    EXPECT_EQ(none.rfind("failed ", 0), 0u) << none;
    EXPECT_EQ(connect(b, 2, "10.77.0.3"), hello(3, other));

    std::vector<std::string> names = a.linkNames();
    for (const std::string& n : b.linkNames()) names.push_back(n);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(rootLinksAmong(names), std::vector<std::string>{});
}

TEST_F(NodeNamespacesTest, NothingIsLeftAfterDestruction) {
    std::vector<unsigned long> inodes;
    std::vector<std::string> links;
    std::vector<pid_t> holders;
    pid_t left_running = -1;
    {
        NodeNamespaces ns(3);
        ASSERT_TRUE(ns.ok()) << ns.why();
        inodes = ns.netNamespaceInodes();
        links = ns.linkNames();
        holders = ns.holders();
        ASSERT_EQ(inodes.size(), 4u);
        ASSERT_EQ(holders.size(), 4u);
        EXPECT_EQ(traces(inodes).size(), 8u);  // a holder in each, and the harness's descriptors of the nodes'
        // A server the test never stops: the harness does.
        left_running = serve(ns, 3);
        ASSERT_GT(left_running, 0);
    }
    EXPECT_EQ(traces(inodes), std::vector<std::string>{});
    EXPECT_EQ(rootLinksAmong(links), std::vector<std::string>{});
    // Reaped, so no longer children of the test: neither running nor zombies.
    holders.push_back(left_running);
    for (pid_t p : holders) EXPECT_EQ(waitpid(p, nullptr, WNOHANG), -1) << p;
}

TEST_F(NodeNamespacesTest, HoldersEndWithAProcessThatIsKilled) {
    // The holders come to this process when the one that made them dies, so
    // that it reaps them and leaves no zombie behind.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    int info[2];
    ASSERT_EQ(pipe(info), 0);
    const pid_t crash = fork();
    ASSERT_GE(crash, 0);
    if (crash == 0) {
        close(info[0]);
        NodeNamespaces ns(2);
        std::vector<unsigned long> made(3, 0);
        if (ns.ok()) made = ns.netNamespaceInodes();
        for (pid_t h : ns.holders()) made.push_back(static_cast<unsigned long>(h));
        made.resize(6, 0);
        if (write(info[1], made.data(), made.size() * sizeof(unsigned long)) < 0) _exit(1);
        for (;;) pause();
    }
    close(info[1]);
    std::vector<unsigned long> made(6, 0);
    const ssize_t want = static_cast<ssize_t>(made.size() * sizeof(unsigned long));
    const bool told = read(info[0], made.data(), static_cast<size_t>(want)) == want;
    close(info[0]);
    const std::vector<unsigned long> inodes(made.begin(), made.begin() + 3);
    const std::vector<pid_t> holders{static_cast<pid_t>(made[3]), static_cast<pid_t>(made[4]),
                                     static_cast<pid_t>(made[5])};
    EXPECT_TRUE(told && inodes[0] != 0 && holders[2] > 0) << "the harness in the child did not come up";
    EXPECT_EQ(traces(inodes).size(), 3u);

    kill(crash, SIGKILL);
    EXPECT_EQ(waitpid(crash, nullptr, 0), crash);
    std::set<pid_t> reaped;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reaped.size() < holders.size() && std::chrono::steady_clock::now() < end) {
        for (pid_t h : holders)
            if (h > 0 && !reaped.count(h) && waitpid(h, nullptr, WNOHANG) == h) reaped.insert(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    EXPECT_EQ(reaped.size(), holders.size()) << "a holder outlived the process that made it";
    EXPECT_EQ(traces(inodes), std::vector<std::string>{});
}

TEST_F(NodeNamespacesTest, AThreadThatEntersANodeMakesItsSocketsThere) {
    NodeNamespaces ns(2);
    ASSERT_TRUE(ns.ok()) << ns.why();
    char before[256] = {};
    gethostname(before, sizeof before - 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    int listener = -1;
    {
        NodeNamespaces::Enter in(ns, 1);
        ASSERT_TRUE(in.ok());
        char inside[256] = {};
        gethostname(inside, sizeof inside - 1);
        EXPECT_STREQ(inside, "node1");
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        ASSERT_EQ(listen(listener, 4), 0);
    }
    char after[256] = {};
    gethostname(after, sizeof after - 1);
    EXPECT_STREQ(after, before);
    // Back in the root namespace, which has no such address.
    const int outside = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(bind(outside, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    close(outside);

    // The socket made inside still serves node1's address.
    const std::string out = nextOut();
    const pid_t client =
        ns.spawn(2, {QV_NSPROBE, "connect", "10.77.0.1", std::to_string(port_), "10000"}, {}, out, "");
    ASSERT_GT(client, 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    ASSERT_EQ(write(c, "hi\n", 3), 3);
    close(c);
    EXPECT_EQ(ns.wait(client, 60), 0);
    EXPECT_EQ(readFile(out), "connected hi\n");
    close(listener);

    NodeNamespaces::Enter nowhere(ns, 3);
    EXPECT_FALSE(nowhere.ok());
}

TEST_F(NodeNamespacesTest, BadRequestsAreRefused) {
    for (int nodes : {0, -1, 255}) {
        NodeNamespaces ns(nodes);
        EXPECT_FALSE(ns.ok()) << nodes;
        EXPECT_NE(ns.why().find("node count"), std::string::npos) << ns.why();
        EXPECT_EQ(ns.holders(), std::vector<pid_t>{});
    }
    // A set-up that fails half way takes down what it made.
    std::vector<unsigned long> made;
    {
        NodeNamespaces bad(2, "10.77.0.300");
        EXPECT_FALSE(bad.ok());
        EXPECT_NE(bad.why().find("\"10.77.0.3001/24\""), std::string::npos) << bad.why();
        made = bad.netNamespaceInodes();
        EXPECT_EQ(made.size(), 3u);
        EXPECT_EQ(bad.spawn(1, {QV_NSPROBE, "hostname"}, {}, "", ""), -1);
    }
    EXPECT_EQ(traces(made), std::vector<std::string>{});

    NodeNamespaces ns(2);
    ASSERT_TRUE(ns.ok()) << ns.why();
    for (int node : {0, 3}) {
        EXPECT_EQ(ns.spawn(node, {QV_NSPROBE, "hostname"}, {}, "", ""), -1) << node;
        EXPECT_FALSE(ns.cutOff(node)) << node;
        EXPECT_FALSE(ns.reconnect(node)) << node;
    }
    // Not one of its children: never signalled.
    EXPECT_EQ(ns.stop(getpid(), 1), -1);
    EXPECT_EQ(ns.wait(getppid(), 0), -1);
    EXPECT_FALSE(ns.signal(getppid(), 0));
    // Two told to end before either is waited for.
    const pid_t first = serve(ns, 1), second = serve(ns, 2);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(ns.signal(first, SIGKILL));
    EXPECT_TRUE(ns.signal(second, SIGTERM));
    EXPECT_EQ(ns.wait(first, 60), 128 + SIGKILL);
    EXPECT_EQ(ns.wait(second, 60), 128 + SIGTERM);
    EXPECT_FALSE(ns.signal(first, SIGKILL)) << "reaped and forgotten";
    struct Case {
        std::vector<std::string> argv;
        int code;
    } cases[] = {
        {{dir_ + "/no-such-program"}, 127},
        {{QV_NSPROBE, "nonsense"}, 2},
        {{QV_NSPROBE, "hostname"}, 0},
    };
    for (const Case& c : cases) {
        const pid_t pid = ns.spawn(1, c.argv, {}, "", "");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ns.wait(pid, 60), c.code) << c.argv[0];
    }
}

}  // namespace
