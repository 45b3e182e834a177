// The region manager's start-up and end in process, through the frame's
// main with the master's command line: its three listeners, the banner and
// the configuration dump, the announcements to the master's and the resource
// manager's peers, and each ending signal's trace and exit code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../../resmgr/tests/net/ResMgrNode.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvRegion.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/InboundTransAction.h"
#include "fwork/RASModule.h"
#include "regmgr/RegMgrDaemon.h"
#include "sdo/Element.h"
#include "security/CommandPermission.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

// Counts everything the peer has received so far. A caller that wants to show that something did
// not arrive must first wait for something that would come after it.
size_t count(const Peer& p, int command) {
    size_t n = 0;
    for (const Received& r : p.received()) n += r.command == command ? 1 : 0;
    return n;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool tcpListening(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // The kernel completes the connection for a listening socket, so this holds before the daemon
    // has accepted it. The socket is then closed without a request having been sent.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Whether some socket holds the UDP port on the address.
bool udpHeld(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // UDP has no connection to try, so the probe is an attempt to take the port. Only EADDRINUSE
    // counts as held; another failure, such as an address this host lacks, does not. errno is read
    // before close can change it.
    const bool held = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return held;
}

// One node: this host, the region manager of region north (or of a region
// the cluster lacks); the master and the resource manager are peers.
struct Node {
    ResMgrNode node{1};
    // Zero until the constructor has picked a port.
    int regmgr_port = 0;
    int hb_port = 0;
    std::string log;
    Peer master, rm;

    explicit Node(const char* region = "north") {
        node.address = "127.0.0.1";
        node.name = "localhost";
        // A port found free is not reserved, so the same number may come up again. Each new choice
        // is therefore compared with the ports already given out.
        do regmgr_port = qvtest::freePortBelowEphemeral(node.address.c_str());
        while (regmgr_port == node.port || regmgr_port == node.master_port);
        do hb_port = qvtest::freePortBelowEphemeral(node.address.c_str());
        while (hb_port == node.port || hb_port == node.master_port || hb_port == regmgr_port);
        // The intervals 0 and -5 are there to be replaced by the defaults, 300 and 60, which the
        // first test looks for in the log.
        node.config_extra = "REGION_MGR_STREAM_PORT = " + std::to_string(regmgr_port) +
                            "\nADAPTER_HEARTBEAT_PORT = " + std::to_string(hb_port) + "\nLOG = " + node.root +
                            "/log\nMACHINE_UPDATE_INTERVAL = 0\nREGION_MGR_UPDATE_INTERVAL = -5\n";
        // The region argument goes only into the machine's stanza; the one region defined is
        // north. With "nowhere" the machine names a region that has no stanza. The north stanza
        // stands last, so lines appended to this text later belong to it.
        node.admin_text = std::string("localhost: type = machine\n  region = ") + region +
                          "\n  machine_group = gn\n"
                          "gn: type = machine_group\n  region = north\n"
                          "north: type = region\n  region_mgr_list = localhost\n  adapter_heartbeat_interval = 7\n"
                          "  adapter_heartbeat_retries = 4\n";
        // Written only now because the text holds the ports chosen above.
        node.writeConfiguration();
        log = node.root + "/log/RegionMgrLog";
        // The environment belongs to the whole process. The 1 makes each new node replace the
        // values of the one before, and this has to happen before a daemon starts.
        setenv("QV_MASTER_CFG", node.masterConfig().c_str(), 1);
        setenv("QV_NODE_NAME", node.name.c_str(), 1);
        setenv("QV_HOSTS_FILE", node.hostsFile().c_str(), 1);
        // Installed before the peer listens, so that even the first such transaction is answered.
        rm.on(RegmgrInfoTransaction, [](Exchange& x) { x.answer(1); });
    }
    bool listenPeers() {
        // The ports are already in the written configuration, so a listener on a different port
        // would be of no use and counts as failure.
        return master.listenTcp(node.address.c_str(), node.master_port) == node.master_port &&
               rm.listenTcp(node.address.c_str(), node.port) == node.port;
    }
};

// The daemon's main on a thread of its own, as the master starts it.
struct Running {
    RegMgrDaemon* d = new RegMgrDaemon();
    // Stays at -1 until main returns, so an exit code of 0 cannot be mistaken for a main that
    // never finished.
    std::atomic<int> rc{-1};
    std::thread thread;
    // Members and not locals of the constructor, because argv points into them for as long as main
    // runs.
    std::string comm, dir;

    // before runs on the daemon object before its main starts.
    explicit Running(Node& n, const std::function<void(RegMgrDaemon&)>& before = nullptr)
        : comm(n.node.comm()), dir(n.node.root + "/log") {
        // Replaces the process's default printer with one that appends to this node's log with all
        // flag bits on. The tests find the daemon's trace in that file.
        Printer::setDefPrinter(new Printer(new PrinterToFile(n.log.c_str(), "a"), ~0ULL));
        // Runs on the caller's thread before the daemon's thread exists, so nothing else is using
        // the object yet.
        if (before) before(*d);
        thread = std::thread([this] {
            // argv is local to the thread's function, which does not return before main does. The
            // six arguments are followed by the usual null.
            char* argv[] = {const_cast<char*>("Quarv_region_mgr"), const_cast<char*>("-f"), const_cast<char*>("-c"),
                            comm.data(), const_cast<char*>("-C"), dir.data(), nullptr};
            rc = d->main(6, argv);
        });
    }
    // Waits for main to return and only then deletes the daemon. It can be called twice, as
    // happens when a test calls it and the destructor follows: the thread is then no longer
    // joinable and d is null.
    int end() {
        if (thread.joinable()) thread.join();
        delete d;
        d = nullptr;
        return rc.load();
    }
    ~Running() { end(); }
};

TEST(RegMgrStartup, ListensAnnouncesAndEndsOnEachSignal) {
    struct Row {
        int sig;
        const char* line;
    } rows[] = {{SIGTERM, "Killed by SIGTERM\n"}, {SIGQUIT, "Killed by SIGQUIT\n"}, {SIGINT, "Killed by SIGINT\n"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        // Each signal gets its own node and log, so the exact counts at the end of the loop refer
        // to one run.
        Node n;
        ASSERT_TRUE(n.listenPeers());
        // Declared after the node and so destroyed before it: the daemon has ended by the time its
        // peers go away.
        Running run(n);
        // The announcements come after the listeners opened.
        ASSERT_TRUE(n.master.waitForCount(1, RegMgrNotifyCmd)) << ResMgrNode::read(n.log);
        ASSERT_TRUE(n.rm.waitForCount(1, RegmgrInfoTransaction)) << ResMgrNode::read(n.log);
        EXPECT_TRUE(tcpListening(n.node.address, n.regmgr_port));
        struct stat st {};
        // A stream listener can also be a file; S_ISSOCK below tells a socket from an ordinary
        // file left under that name.
        EXPECT_EQ(stat((n.node.comm() + "/regmgr_unix_stream").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_TRUE(udpHeld(n.node.address, n.hb_port));
        // No command of this daemon comes from a user.
        for (int c : {20, 27, 120, 191, 193, 201, 249, 257, 263, 111, 112, 170, 229, 36})
            EXPECT_FALSE(CommandPermission::process().usersMaySend(c)) << c;

        // The daemon runs on a thread of this process, so the signal is sent to the process
        // itself.
        ASSERT_EQ(kill(getpid(), r.sig), 0);
        EXPECT_EQ(run.end(), 0);

        // Read after the daemon has ended, so the exact sizes below are final and not a snapshot.
        const std::vector<Received> to_master = n.master.received();
        ASSERT_EQ(to_master.size(), 1u);
        EXPECT_EQ(to_master[0].route, 0xB90000BDu);
        EXPECT_TRUE(to_master[0].complete);
        EXPECT_TRUE(to_master[0].body.empty());

        const std::vector<Received> to_rm = n.rm.received();
        ASSERT_EQ(to_rm.size(), 2u);
        // The notice comes first and the region manager's information second. 0xBD in the first
        // route is 189 and 0xD0 in the second is 208, the numbers by which a later test refers to
        // the two.
        const size_t notify = 0;
        EXPECT_EQ(to_rm[notify].route, 0xBC0000BDu);
        std::string region;
        BodyReader b = to_rm[notify].reader();
        EXPECT_TRUE(b.read([&](QvStream& s) {
            Element* e = nullptr;
            // The decoder creates the element, so this code has to discard it. An element of
            // another type is discarded as well and then fails the check.
            if (!Element::route_decode(s, e) || e == nullptr) return false;
            auto* q = dynamic_cast<QvRegion*>(e);
            if (q != nullptr) {
                string name;
                q->get_name(name);
                // The name is copied out before the element it came from is discarded.
                region = name.data();
            }
            Element::discard(e);
            return q != nullptr;
        }));
        EXPECT_EQ(region, "north");
        EXPECT_EQ(to_rm[notify + 1].route, 0xBC0000D0u);

        const std::string text = ResMgrNode::read(n.log);
        const char* banner[] = {"**************************************************************\n",
                                "***       QUARV_REGION_MANAGER_DAEMON STARTING UP        ***\n",
                                "**************************************************************\n"};
        size_t at = 0;
        for (const char* line : banner) {
            // Each search starts where the previous line was found, so the lines must come in this
            // order. The last line equals the first, but the search for it starts at the title and
            // so cannot match the opening row again.
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
        EXPECT_NE(text.find("LOCK: (virtual int RegMgrDaemon::startThreads()) Initialized lock listening_count as held "
                            "for read by 3 readers."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("notify resource manager localhost that localhost is the manager of region north\n"),
                  std::string::npos)
            << text;
        // Intervals of 0 or less take their defaults.
        EXPECT_NE(text.find("Machine Update Interval = 300\n"), std::string::npos);
        EXPECT_NE(text.find("Region Manager Update Interval = 60\n"), std::string::npos);
        // The two size lines end after the colon and space, so whatever number follows them is
        // accepted.
        const std::string dump[] = {"Dump the regional manager configuration:\n",
                                    "\tlog file name: \n",
                                    "\tdebug flags: \n",
                                    "\tmax log size: ",
                                    "\tmax log buffer size: ",
                                    "\ttruncate the log file on open: no\n",
                                    "\tadapter_heartbeat_interval: 7\n",
                                    "\tadapter_heartbeat_port: " + std::to_string(n.hb_port) + "\n",
                                    "\tadapter_heartbeat_retries: 4\n"};
        // Goes back to the first row of stars. The dump is then followed line by line from there,
        // in order.
        at = text.find(banner[2]);
        for (const std::string& line : dump) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
        // Exactly one: the signal is reported neither twice nor not at all.
        EXPECT_EQ(count(text, r.line), 1u) << text;
    }
}

TEST(RegMgrStartup, SighupRearmsTheTimersAndAnnouncesAgain) {
    Node n;
    ASSERT_TRUE(n.listenPeers());
    Running run(n);
    ASSERT_TRUE(n.rm.waitForCount(1, RegmgrInfoTransaction)) << ResMgrNode::read(n.log);
    // The configured heartbeat interval of 7 seconds, held in milliseconds.
    EXPECT_EQ(run.d->statusMgtTimer.get_interval(), 7000);
    // Keeping this pointer keeps the first module alive, so a later module cannot have the same
    // address and pass for it.
    const std::shared_ptr<RASModule> first_ras = RASModule::getDefRASModule();
    ASSERT_TRUE(first_ras);
    EXPECT_EQ(std::string(first_ras->logPath().data()), n.node.root + "/log/RegionMgr.RAS");
    // New intervals, and a heartbeat interval the status timer does not take.
    n.node.config_extra = "REGION_MGR_STREAM_PORT = " + std::to_string(n.regmgr_port) +
                          "\nADAPTER_HEARTBEAT_PORT = " + std::to_string(n.hb_port) + "\nLOG = " + n.node.root +
                          "/log\nMACHINE_UPDATE_INTERVAL = 7\nREGION_MGR_UPDATE_INTERVAL = 9\n";
    // Lands in the north stanza, the last one in the text, and so gives that region a second
    // heartbeat interval line.
    n.node.admin_text += "  adapter_heartbeat_interval = 11\n";
    n.node.writeConfiguration();
    // The second round rereads the same files and shows that a repeated SIGHUP arms the timers to
    // the same values and announces once more.
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
        // The start-up announced once and each reread adds one, so the first round waits for 2 and
        // the second for 3.
        ASSERT_TRUE(n.master.waitForCount(1 + round, RegMgrNotifyCmd)) << ResMgrNode::read(n.log);
        ASSERT_TRUE(n.rm.waitForCount(1 + round, RegMgrNotifyCmd)) << ResMgrNode::read(n.log);
        ASSERT_TRUE(n.rm.waitForCount(1 + round, RegmgrInfoTransaction)) << ResMgrNode::read(n.log);
        // The new 7 and 9 seconds appear as 7000 and 9000 milliseconds.
        EXPECT_EQ(run.d->monitor_thread.get_interval(), 7000);
        EXPECT_EQ(run.d->update_timer.get_interval(), 9000);
        EXPECT_EQ(run.d->forward_startd_update_thread.get_interval(), 1000);
        // Still the 7 seconds from start-up, although the configuration now also says 11.
        EXPECT_EQ(run.d->statusMgtTimer.get_interval(), 7000);
    }
    // Each reading installs a module of its own.
    EXPECT_NE(RASModule::getDefRASModule(), first_ras);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    const std::string frame = "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n";
    // Waits for both framed lines, for at most 3000 times 10 ms or 30 seconds, so that SIGTERM
    // does not arrive in the middle of the dump.
    for (int i = 0; i < 3000 && count(ResMgrNode::read(n.log), frame) < 2; ++i) usleep(10000);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(run.end(), 0);
    const std::string text = ResMgrNode::read(n.log);
    EXPECT_EQ(count(text, "Signalled by SIGHUP\n"), 2u);
    EXPECT_GE(count(text, "HB:dump: >>>>> Region machines >>>>>\n"), 3u);
    // The two framed lines around the dumps.
    const size_t open = text.find(frame);
    ASSERT_NE(open, std::string::npos) << text;
    // Starts at the opening frame to pass over the dumps made at start-up and by the rereads. If
    // no dump follows, the result is npos, the largest value, and the comparison below fails.
    const size_t dump = text.find("Dump the regional manager configuration:\n", open);
    // One character further on, or the search would find the opening frame again.
    const size_t close = text.find(frame, open + 1);
    ASSERT_NE(close, std::string::npos);
    EXPECT_LT(dump, close);
}

TEST(RegMgrStartup, ARegionTheClusterLacksIsNotAnnouncedToTheResourceManager) {
    // Only the region named in the machine's stanza changes; the ports, peers and the region north
    // are set up as in the other tests.
    Node n("nowhere");
    ASSERT_TRUE(n.listenPeers());
    Running run(n);
    // 208 follows where 189 would go on the same queue: once it is here, no
    // 189 came.
    ASSERT_TRUE(n.rm.waitForCount(1, RegmgrInfoTransaction)) << ResMgrNode::read(n.log);
    EXPECT_EQ(count(n.rm, RegMgrNotifyCmd), 0u);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(run.end(), 0);
}

TEST(RegMgrStartup, AHeldPortEndsTheStartWithoutHanging) {
    struct Row {
        const char* what;
        bool stream;
    } rows[] = {{"stream port", true}, {"heartbeat port", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Node n;
        ASSERT_TRUE(n.listenPeers());
        // A plain socket without address reuse: nobody binds beside it.
        const int holder = socket(AF_INET, (r.stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(r.stream ? n.regmgr_port : n.hb_port));
        inet_pton(AF_INET, n.node.address.c_str(), &a.sin_addr);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (r.stream) {
            // Only a stream socket can listen; for the datagram socket the bind alone holds the
            // port.
            ASSERT_EQ(::listen(holder, 4), 0);
        }
        Running run(n);
        // The failed open shuts the daemon down: main returns 0 by itself.
        EXPECT_EQ(run.end(), 0);
        // It never announced itself.
        EXPECT_EQ(n.master.received().size(), 0u);
        close(holder);
    }
}

// A transaction that notes the reading of the configuration it runs under,
// waits until the test lets it go, and notes it again.
constexpr int ProbeCmd = JobResumedCmd;  // not one of the region manager's
struct ProbeState {
    // Fulfilled once the first two readings are stored, which lets the test know that the
    // transaction is inside do_command.
    std::promise<void> entered;
    // Must be set before a request reaches the probe, since the probe waits on it.
    std::shared_future<void> go;
    // The three results start at -1, a value that shows the probe has not written them.
    int held = -1;
    int first = -1;
    int second = -1;
};
// The command table builds the probe from a stream and a machine only, so its state has to be
// reached through a global. It is set before the daemon starts and cleared after it has ended.
ProbeState* probe_state = nullptr;

class ConfigProbe : public InboundTransAction {
public:
    ConfigProbe(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Gives up the global token before the long wait, so that what the reread has to wait for is
    // the configuration lock and not the token.
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        ProbeState& p = *probe_state;
        p.held = QvConfigReadLock::heldByThisThread(QvConfigReadLock::processLock());
        p.first = QvConfig::global_config_count.load();
        // A promise can be fulfilled only once, so one ProbeState serves a single probe request.
        p.entered.set_value();
        p.go.wait();
        p.second = QvConfig::global_config_count.load();
        // Sent after the second reading, so a test that has the answer knows that all three
        // results are written.
        status_ = send_ack(1);
    }
};

// Lets the probe go when the test leaves early, so the daemon can end.
struct LetGo {
    std::promise<void> go;
    bool done = false;
    void operator()() {
        // Setting the promise a second time would throw. The flag lets the destructor run after
        // the test has already released the probe.
        if (!done) go.set_value();
        done = true;
    }
    ~LetGo() { (*this)(); }
};

// Rereads the whole file every 10 ms, for up to 60 seconds. from is an offset into the file, by
// which a caller leaves out text that was there before.
bool waitForText(const std::string& file, const std::string& what, size_t from = 0) {
    for (int i = 0; i < 6000; ++i) {
        if (ResMgrNode::read(file).find(what, from) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

TEST(RegMgrStartup, AReconfigurationWaitsForTheTransactionThatRuns) {
    Node n;
    ASSERT_TRUE(n.listenPeers());
    ProbeState state;
    probe_state = &state;
    bool table_free = false;
    Running run(n, [&](RegMgrDaemon& d) {
        // Registered here so that the check for a free number is made against the daemon's own
        // commands and not an empty table.
        d.registerCommands();
        table_free = !d.commandTable()->is_valid(ProbeCmd);
        d.commandTable()->initCmd(ProbeCmd, "ConfigProbe", CommandDriver<ConfigProbe>::run);
    });
    // Declared after run and therefore destroyed first. If an assertion leaves the test early, the
    // probe is released before the daemon's thread is joined.
    LetGo let_go;
    // The daemon is already running, but no probe can start before this test sends the request
    // below.
    state.go = let_go.go.get_future().share();
    ASSERT_TRUE(table_free);
    ASSERT_TRUE(n.rm.waitForCount(1, RegmgrInfoTransaction)) << ResMgrNode::read(n.log);
    // The start-up's own notice to the master may come after the resource manager's.
    ASSERT_TRUE(n.master.waitForCount(1, RegMgrNotifyCmd)) << ResMgrNode::read(n.log);
    // Taken once the start-up's notice has arrived, so that a further one can only come from the
    // reread.
    const size_t announced = count(n.master, RegMgrNotifyCmd);

    auto c = PeerConnection::tcp(n.node.address.c_str(), n.regmgr_port, nullptr, 20);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(ProbeCmd).from(QV_XactStartd).to(QV_XactRegMgr)));
    ASSERT_EQ(state.entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The reread asks for the write lock and waits: it announces nothing
    // while the transaction runs.
    const size_t signalled = ResMgrNode::read(n.log).size();
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_TRUE(waitForText(n.log, "RegMgrDaemon::reconfig(): Attempting to lock Configuration for write", signalled))
        << ResMgrNode::read(n.log);
    // By now the log shows that the reread has reached the lock, so an unchanged count means it is
    // waiting and not merely late.
    EXPECT_EQ(count(n.master, RegMgrNotifyCmd), announced);
    let_go();
    // The answer is sent after the release, so receiving it shows that the probe ran to its end.
    EXPECT_EQ(c->readAck(), std::optional<int>(1));
    c->endOfTransmission();
    ASSERT_TRUE(c->waitClosed(20000));
    // Then it runs.
    ASSERT_TRUE(n.master.waitForCount(announced + 1, RegMgrNotifyCmd)) << ResMgrNode::read(n.log);

    // The transaction held the configuration lock once for reading while it ran, without having
    // asked for it in its own code.
    EXPECT_EQ(state.held, 1);
    // The count did not move between the probe's two readings although a SIGHUP came in between.
    // It is higher only afterwards, once the reread has gone through.
    EXPECT_EQ(state.second, state.first);
    EXPECT_GT(QvConfig::global_config_count.load(), state.second);
    // The hold went with the transaction.
    EXPECT_NE(ResMgrNode::read(n.log).find("transaction_release(): Unlocked Configuration"), std::string::npos);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(run.end(), 0);
    probe_state = nullptr;
}

// Connections that keep sending while SIGHUPs come: 249 (answered at once)
// and 193 (which swaps its own hold for the write lock).
TEST(RegMgrStartup, SighupsCompleteWhileTransactionsRun) {
    Node n;
    ASSERT_TRUE(n.listenPeers());
    Running run(n);
    ASSERT_TRUE(n.rm.waitForCount(1, RegmgrInfoTransaction)) << ResMgrNode::read(n.log);
    ASSERT_TRUE(n.master.waitForCount(1, RegMgrNotifyCmd)) << ResMgrNode::read(n.log);

    // The counters are atomic because each client's thread writes them while the test's thread
    // polls them.
    struct Client {
        int command;
        std::atomic<int> done{0};
        std::atomic<int> failed{0};
    };
    // Two clients for each command, so that transactions of the same kind can overlap as well as
    // the two different kinds.
    Client clients[] = {{GetEnergyCoEfficientsCmd}, {GetEnergyCoEfficientsCmd}, {RESDnotifyCmd}, {RESDnotifyCmd}};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The threads refer to n, clients and stop by reference, so they are joined below before any
    // of these goes out of scope.
    for (Client& cl : clients)
        threads.emplace_back([&n, &cl, &stop] {
            while (!stop.load()) {
                auto c = PeerConnection::tcp(n.node.address.c_str(), n.regmgr_port, nullptr, 20);
                bool ok = c != nullptr;
                // This command is sent with the node's name and no answer is read. The other one
                // must be answered with -1.
                if (ok && cl.command == RESDnotifyCmd) {
                    ok = c->send(Outgoing(RESDnotifyCmd).from(QV_XactMaster).to(QV_XactRegMgr).putString(n.node.name));
                } else if (ok) {
                    ok = c->send(Outgoing(cl.command).from(QV_XactStartd).to(QV_XactRegMgr)) &&
                         c->readAck() == std::optional<int>(-1);
                }
                // A round counts as done only when the daemon has closed the connection too, so a
                // transaction that hangs shows up as a failure.
                ok = ok && c->endOfTransmission() && c->waitClosed(20000);
                (ok ? cl.done : cl.failed).fetch_add(1);
            }
        });
    // Waits until each client has completed at least one more round than at the call. The total
    // would not do, since one busy client could hide another that is stuck. It gives up after 6000
    // times 10 ms, 60 seconds.
    auto each_served_again = [&clients] {
        int before[std::size(clients)];
        for (size_t i = 0; i < std::size(clients); ++i) before[i] = clients[i].done.load();
        for (int i = 0; i < 6000; ++i) {
            bool all = true;
            for (size_t k = 0; k < std::size(clients); ++k) all = all && clients[k].done.load() > before[k];
            if (all) return true;
            usleep(10000);
        }
        return false;
    };
    // Shows that all four clients get through before the first signal, so a later stall can be put
    // down to the reread.
    EXPECT_TRUE(each_served_again());
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const size_t announced = count(n.master, RegMgrNotifyCmd);
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
        // The reread's announcement: it had the write lock.
        EXPECT_TRUE(n.master.waitForCount(announced + 1, RegMgrNotifyCmd)) << ResMgrNode::read(n.log);
        // After each reread both commands must be served again, which also shows that the write
        // lock was given back.
        EXPECT_TRUE(each_served_again());
    }
    // Each client finishes the connection it is on before it sees this.
    stop = true;
    for (std::thread& t : threads) t.join();
    // Not one round may have failed, including those that were under way when a signal came.
    for (const Client& cl : clients) EXPECT_EQ(cl.failed.load(), 0) << cl.command;
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(run.end(), 0);
    // One line for each of the three rounds: no signal was lost or merged with another.
    EXPECT_EQ(count(ResMgrNode::read(n.log), "Signalled by SIGHUP\n"), 3u);
}

}  // namespace
