// Startd verification and drain confirmation against an in-process
// resource manager: peers on loopback play two schedds, startds, two region
// managers and the central manager. The forwarding is driven directly with
// a clock the test sets; each check waits for what the peers received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "FrameKit.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StartdVerifyTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/RefcountedHashtable.h"
#include "util/testing/TestPort.h"

namespace {

using framekit::endingInteger;
using framekit::query;

using framekit::count;
using framekit::Sentinel;
using framekit::SentinelCmd;

// vt1 and vt2 in region va, vt3 in vb; vr1 manages va, vr2 vb; vt4 is in
// no region and manages none.
const char* const kAdmin =
    "rmnode: type = machine\n"
    "vs1: type = machine\n  schedd_runs_here = true\n"
    "vs2: type = machine\n  schedd_runs_here = true\n"
    "vt1: type = machine\n  region = va\n"
    "vt2: type = machine\n  region = va\n"
    "vt3: type = machine\n  region = vb\n"
    "vt4: type = machine\n"
    "vr1: type = machine\n  region = va\n"
    "vr2: type = machine\n  region = vb\n"
    "vcm: type = machine\n"
    "va: type = region\n  region_mgr_list = vr1\n"
    "vb: type = region\n  region_mgr_list = vr2\n";

// One machine the test plays or names. The region is set on the machine object directly, with an
// empty string for none.
struct Host {
    const char* name;
    int address;  // 127.0.0.n
    const char* region;
};
// These are the machines of kAdmin apart from rmnode, and names and regions must agree with it.
// The address lists given to listenAll follow this order too, so startds_[0] is vt1 at 143 and
// regmgrs_[1] is vr2 at 148.
const Host kHosts[] = {{"vs1", 141, ""}, {"vs2", 142, ""},   {"vt1", 143, "va"}, {"vt2", 144, "va"},
                       {"vt3", 145, "vb"}, {"vt4", 146, ""}, {"vr1", 147, "va"}, {"vr2", 148, "vb"},
                       {"vcm", 149, ""}};

// The daemon's clock hook is a plain function pointer, so the lambda put there cannot capture
// anything and the time has to live at namespace scope. It is atomic because a daemon thread may
// read it while the test sets it.
std::atomic<time_t> fake_now{1000};

ResMgrMachine* rm(const char* name) { return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name)); }

// A host list as it went: the count, then the names.
struct HostList {
    // Starts at -1 so that a list whose count was not read cannot pass for an empty one.
    int count = -1;
    std::vector<std::string> names;
    // The set hides duplicates, so tests that want each name once also compare its size with that
    // of names.
    std::set<std::string> set() const { return std::set<std::string>(names.begin(), names.end()); }
};

HostList hostList(const Received& r) {
    HostList l;
    BodyReader b = r.reader();
    l.count = b.readInt();
    // The loop stops as soon as the body runs out, whatever the count claims. The check after it
    // also fails when bytes are left behind the last name.
    for (int i = 0; i < l.count && b.ok(); ++i) l.names.push_back(b.readString());
    EXPECT_TRUE(b.ok() && b.atEnd());
    return l;
}

// The tables whose references the trace shows not back at 0.
std::vector<std::string> liveTables(const std::string& log) {
    // The pattern takes the table's address and the count after each step. A later line for the
    // same address overwrites the earlier one, so counts of 1, 2 and 1 leave 1 and the table is
    // reported as live, while 1 and then 0 leaves it out.
    static const std::regex line("[+-]REF\\(REFCOUNTEDHASHTABLE\\):0x(\\S+) count (?:in|de)cremented to (-?[0-9]+),");
    std::map<std::string, int> last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        last[(*it)[1]] = std::stoi((*it)[2]);
    std::vector<std::string> live;
    for (auto& [p, n] : last)
        if (n != 0) live.push_back(p + " at " + std::to_string(n));
    return live;
}

// Requests enter through connect() from the address of one of the hosts and are gathered in the
// daemon. Nothing is passed on until tick() runs the forwarding in the test's own thread. Delivery
// to the peers still happens on the queues, so a test either waits for a message or drains the
// queue before it counts.
class Verify : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two runs at the same time from writing each other's hosts file.
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmverify-hosts-" + std::to_string(getpid()));
        {
            std::ofstream h(hosts_);
            for (const Host& x : kHosts) h << "127.0.0." << x.address << " " << x.name << "\n";
            h << "127.0.0.1 rmnode\n";
        }
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        saved_clock_ = ResMgrDaemon::verify_clock;
        ResMgrDaemon::verify_clock = [] { return fake_now.load(); };
        fake_now = 1000;
        // Two schedds on one port, the startds on another, the region
        // managers on a third.
        schedd_port_ = listenAll(schedds_, {141, 142});
        startd_port_ = listenAll(startds_, {143, 144, 145, 146});
        regmgr_port_ = listenAll(regmgrs_, {147, 148});
        ASSERT_GT(schedd_port_, 0);
        ASSERT_GT(startd_port_, 0);
        ASSERT_GT(regmgr_port_, 0);
        // The handlers are in place before the daemon exists, so the first message that arrives
        // already gets its answer.
        for (auto& p : schedds_) p->on(StartdVerifyNeededCmd, [](Exchange& x) { x.answer(1); });
        for (auto& p : startds_) p->on(StartdVerifyAckCmd, [](Exchange& x) { x.answer(1); });
        for (auto& p : regmgrs_) p->on(StartdVerifyAckCmd, [](Exchange& x) { x.answer(1); });
        // These ports are static and shared by the machines, which is why the peers of one role
        // listen on one port and differ only in their address.
        QvMachine::schedd_stream_port = schedd_port_;
        QvMachine::startd_stream_port = startd_port_;

        d_ = std::make_unique<ResMgrDaemon>();
        d_->registerCommands();
        // The region managers' port reaches the daemon through the configuration instead, so the
        // peers must be listening before this file is written and read.
        files_.config("ADMIN_FILE = Quarv_admin\nREGION_MGR_STREAM_PORT = " + std::to_string(regmgr_port_) + "\n");
        files_.admin(kAdmin);
        HostResolver::setLocalName("rmnode");
        QvConfigReader::install();
        ASSERT_EQ(QvConfigReader::read(cfg_), 1);
        ASSERT_NE(QvConfig::this_cluster, nullptr);
        for (const Host& x : kHosts) {
            ResMgrMachine* m = rm(x.name);
            // No schedd counts as up at the start; a test that wants one marks it with scheddUp().
            m->status_flags = 0;
            m->setMyRegion(x.region);
        }
        ownRegion("va");
        cm_ = Machine::get_machine("vcm");
        // This makes vcm the central manager in the daemon's eyes. An order from 149 is therefore
        // accepted, and the same order from 143 is filtered out.
        d_->setNegotiatorQueue(new MachineStreamQueue("negotiator", 1, AfInet, MachineQueue::QV_TOL), cm_);
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
    }
    void TearDown() override {
        // The pointer is null when a test has already destroyed the daemon or when SetUp stopped
        // early.
        if (d_) d_->setNegotiatorQueue(nullptr, nullptr);
        // The daemon must be gone before the clock, the ports and the configuration it works with
        // are put back.
        d_.reset();
        ResMgrDaemon::verify_clock = saved_clock_;
        QvMachine::schedd_stream_port = -1;
        QvMachine::startd_stream_port = -1;
        QvConfigReader::reset();
        QvConfig::this_cluster = nullptr;
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    // Peers for the addresses, all on one port; the port, or -1.
    static int listenAll(std::vector<std::unique_ptr<Peer>>& peers, const std::vector<int>& addresses) {
        // A port that is free on the first address may be taken on another. Each try therefore
        // drops the listeners it has and begins again with a new port, up to 20 times.
        for (int tries = 0; tries < 20; ++tries) {
            peers.clear();
            const std::string first = "127.0.0." + std::to_string(addresses[0]);
            const int port = qvtest::freePortBelowEphemeral(first.c_str());
            bool all = true;
            for (int a : addresses) {
                peers.push_back(std::make_unique<Peer>());
                // After one failure the rest of the peers are created but do not listen; the whole
                // set is dropped at the next try.
                all = all && peers.back()->listenTcp(("127.0.0." + std::to_string(a)).c_str(), port) == port;
            }
            if (all) return port;
        }
        return -1;
    }

    static void ownRegion(const char* region) { rm("rmnode")->setMyRegion(region); }
    static void scheddUp(const char* name) { rm(name)->status_flags |= ResMgrMachine::SCHEDD_UP; }
    // The region comes with a reference, which the callers below give back with rel_ref.
    static QvRegion* region(const char* name) { return QvConfig::this_cluster->getRegion(name); }
    static void setActive(const char* name, const char* host) {
        QvRegion* r = region(name);
        r->set_activeRegMgr(host);
        r->rel_ref();
    }

    std::unique_ptr<PeerConnection> connect(int address) {
        // The source address decides which machine the daemon takes the caller for, and with it
        // what the caller may ask.
        const std::string from = "127.0.0." + std::to_string(address);
        return PeerConnection::tcp("127.0.0.1", port_, from.c_str(), 20);
    }
    // A 263 from the peer at address with the names (none: its own request);
    // the answer, or none.
    std::optional<int> request(int address, const std::vector<std::string>& names = {}) {
        auto c = connect(address);
        if (!c) return std::nullopt;
        Outgoing o = Outgoing(StartdVerifyNeededCmd).from(QV_XactStartd).to(QV_XactResd).putInt(static_cast<int>(names.size()));
        for (const std::string& n : names) o.putString(n);
        if (!c->send(o)) return std::nullopt;
        std::optional<int> a = c->readAck();
        c->endOfTransmission();
        return a;
    }
    // The central manager's order (50 or 268) with the names, from the peer
    // at address; waits until the driver is done with it.
    void order(int command, const std::vector<std::string>& names, int address = 149) {
        auto c = connect(address);
        ASSERT_TRUE(c);
        Outgoing o = Outgoing(command).from(QV_XactCM).to(QV_XactResd).putInt(static_cast<int>(names.size()));
        for (const std::string& n : names) o.putString(n);
        ASSERT_TRUE(c->send(o));
        // An order brings no answer of its own, so a query follows on the same connection. Its
        // ending integer can be read only after the daemon has worked through the order in front
        // of it. This needs a connection that stays open, so orders that break it are sent without
        // this helper.
        ASSERT_TRUE(c->send(query()));
        EXPECT_EQ(endingInteger(*c), 2);
        c->endOfTransmission();
    }
    void tick(time_t now) {
        // The time is set first, because the forwarding reads the clock when it decides whether to
        // wait. On return the messages are queued but may not have arrived.
        fake_now = now;
        d_->forwardStartdVerificationRequests();
    }
    // Everything queued to the startd (region manager) of name before has arrived.
    void startdDrained(Peer& p, const char* name) {
        // The sentinel takes the same queue as the real messages, so its arrival shows that those
        // queued earlier are through. With one sentinel already received, before is 1 and the wait
        // is for the second. Checks that something was not sent depend on this.
        const size_t before = count(p, SentinelCmd);
        rm(name)->queueStartd(new Sentinel);
        ASSERT_TRUE(p.waitForCount(before + 1, SentinelCmd));
    }
    void scheddDrained(Peer& p, const char* name) {
        const size_t before = count(p, SentinelCmd);
        rm(name)->queueSchedd(new Sentinel);
        ASSERT_TRUE(p.waitForCount(before + 1, SentinelCmd));
    }
    void regmgrDrained(Peer& p, const char* region_name) {
        const size_t before = count(p, SentinelCmd);
        // A region has this queue only while it has an active manager, so callers must not drain a
        // region without one.
        QvRegion* r = region(region_name);
        r->queueRegMgr(new Sentinel);
        r->rel_ref();
        ASSERT_TRUE(p.waitForCount(before + 1, SentinelCmd));
    }
    // The names every schedd got in its latest 263, which must be the same.
    std::set<std::string> forwarded() {
        std::set<std::string> first;
        for (size_t i = 0; i < schedds_.size(); ++i) {
            // Each call moves on by one message per schedd, so it is called once for each
            // forwarding. Both schedds must be up; if one received nothing, the test fails and an
            // empty set comes back.
            std::optional<Received> got = schedds_[i]->next(StartdVerifyNeededCmd);
            EXPECT_TRUE(got) << "schedd " << i;
            if (!got) return {};
            // The low digits of the route are the command: 0x107 is 263.
            EXPECT_EQ(got->route, 0xC2000107u);
            HostList l = hostList(*got);
            EXPECT_EQ(l.names.size(), l.set().size()) << "each name once";
            if (i == 0) {
                first = l.set();
            } else {
                EXPECT_EQ(l.set(), first);
            }
        }
        return first;
    }
    // A table of the names with the reference a passing-on thread is given.
    static RefcountedHashtable* table(const std::vector<std::string>& names) {
        // The table is returned with one reference, labelled test. A caller either gives it back
        // itself with the same label or leaves it to the function it passes the table to.
        auto* t = new RefcountedHashtable(19, 0.75f);
        t->get_ref("test");
        for (const std::string& n : names) t->add(n.c_str());
        return t;
    }

    std::filesystem::path hosts_;
    ConfigFiles files_;
    QvConfig cfg_;
    std::unique_ptr<ResMgrDaemon> d_;
    int port_ = 0;
    // These outlive the daemon, which TearDown destroys explicitly, so its queues still have
    // somebody to talk to while it shuts down.
    std::vector<std::unique_ptr<Peer>> schedds_, startds_, regmgrs_;
    int schedd_port_ = 0, startd_port_ = 0, regmgr_port_ = 0;
    Machine* cm_ = nullptr;
    // The hook is static, so the daemon's own clock is kept here and put back for whatever runs
    // next in this process.
    time_t (*saved_clock_)() = nullptr;
};

// Two waits are traced with the fake clock. The first request is seen at 1000 and goes at 1005;
// the second is held from the forwarding at 1005 until 1010. A third, asked long after that, goes
// at once.
TEST_F(Verify, TheFirstRequestAndEachAfterAForwardingWaitFiveSeconds) {
    scheddUp("vs1");
    scheddUp("vs2");
    LogCapture log(D_FULLDEBUG);
    ASSERT_EQ(request(143), std::optional<int>(1));
    EXPECT_NE(log.text().find("Adding startd host, vt1, to list requesting verification.\n"), std::string::npos);
    // The tick that sees it only starts the clock; 4 seconds are not enough.
    tick(1000);
    // The messages are matched letter for letter, with their spelling and the double space.
    EXPECT_NE(log.take().find(": Wait for threshhold to be  met before forwarding first startd verification requests "
                              "to schedds.\n"),
              std::string::npos);
    tick(1004);
    EXPECT_NE(log.take().find(": Threshhold not met for forwarding startd verification requests to schedds.\n"),
              std::string::npos);
    // Five seconds after the tick at 1000 the limit is reached exactly, so the comparison must
    // include five itself.
    tick(1005);
    std::string text = log.take();
    EXPECT_NE(text.find(": Threshhold met for forwarding startd verification requests to schedds.\n"),
              std::string::npos);
    EXPECT_NE(text.find(": Forwarding startd verification requests to schedd on machine vs1.\n"), std::string::npos);
    EXPECT_NE(text.find(": Queuing verification acknowledgment to startd on machine vt1.\n"), std::string::npos);
    EXPECT_EQ(forwarded(), (std::set<std::string>{"vt1"}));
    std::optional<Received> ack = startds_[0]->next(StartdVerifyAckCmd);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->route, 0xC4000108u);
    // A startd's own acknowledgement carries an empty list, since it can only concern the startd
    // that receives it.
    EXPECT_EQ(hostList(*ack).count, 0);

    // Two seconds after a forwarding: it waits until five have passed.
    ASSERT_EQ(request(144), std::optional<int>(1));
    // Counted from the forwarding at 1005, these ticks come after two and four seconds, so both
    // are too early.
    tick(1007);
    tick(1009);
    EXPECT_NE(log.take().find("Threshhold not met"), std::string::npos);
    // The queue is drained before counting; otherwise a 263 still on its way would be missed and
    // the check would pass wrongly.
    scheddDrained(*schedds_[0], "vs1");
    EXPECT_EQ(count(*schedds_[0], StartdVerifyNeededCmd), 1u);
    // Five seconds have passed since 1005. The list holds vt2 alone, so vt1 was cleared when it
    // was forwarded.
    tick(1010);
    EXPECT_EQ(forwarded(), (std::set<std::string>{"vt2"}));
    log.take();

    // Nothing asked: a tick does nothing at all. After a quiet period a
    // request goes out at the next tick.
    tick(1100);
    // The first letter is left out so that both the message that begins with a capital and the one
    // with the word in mid-sentence would be found.
    EXPECT_EQ(log.take().find("hreshhold"), std::string::npos);
    ASSERT_EQ(request(145), std::optional<int>(1));
    // The last forwarding was at 1010, 90 seconds earlier, so this single tick is enough and no
    // new wait is started.
    tick(1100);
    EXPECT_EQ(forwarded(), (std::set<std::string>{"vt3"}));
}

TEST_F(Verify, RequestsOfOnePeriodAreMergedAndEachNamesOnlyItsSender) {
    scheddUp("vs1");
    scheddUp("vs2");
    tick(1000);
    ASSERT_EQ(request(143), std::optional<int>(1));
    // The same startd asks twice. Both requests are answered with 1, yet its name goes out once
    // and it gets one acknowledgement.
    ASSERT_EQ(request(143), std::optional<int>(1));
    // A startd's own request with a name after it is still its own.
    {
        auto c = connect(144);
        ASSERT_TRUE(c);
        // A count of 0 marks the sender's own request, and the name behind it is not taken. The
        // forwarded set below therefore holds vt2 and not vt3.
        ASSERT_TRUE(c->send(Outgoing(StartdVerifyNeededCmd).from(QV_XactStartd).to(QV_XactResd).putInt(0).putString("vt3")));
        EXPECT_EQ(c->readAck(), std::optional<int>(1));
        c->endOfTransmission();
    }
    // A list from a machine in no region manager list is refused unanswered
    // and records nothing.
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(request(146, {"vt3"}), std::nullopt);
        EXPECT_NE(log.take().find("StartdVerifyNeeded list from vt4 refused: the machine is in no region's region "
                                  "manager list.\n"),
                  std::string::npos);
    }
    // This is the first tick with a request to see, so it starts the wait, and the one at 1006
    // ends it. The tick at 1000 came before anything was asked.
    tick(1001);
    tick(1006);
    EXPECT_EQ(forwarded(), (std::set<std::string>{"vt1", "vt2"}));
    // One acknowledgement to each startd that asked, none to the others.
    for (int i : {0, 1, 2}) startdDrained(*startds_[i], i == 0 ? "vt1" : i == 1 ? "vt2" : "vt3");
    EXPECT_EQ(count(*startds_[0], StartdVerifyAckCmd), 1u);
    EXPECT_EQ(count(*startds_[1], StartdVerifyAckCmd), 1u);
    // The refused list and the stray name both mentioned vt3, but it never asked for itself, so it
    // hears nothing.
    EXPECT_EQ(count(*startds_[2], StartdVerifyAckCmd), 0u);
}

TEST_F(Verify, ARegionManagersListAndADirectRequestReachEveryScheddAsOneList) {
    scheddUp("vs1");
    scheddUp("vs2");
    // The region needs an active manager, because the acknowledgement for its list is queued to
    // that manager.
    setActive("va", "vr1");
    LogCapture log(D_FULLDEBUG);
    // Three names are sent with vt2 among them twice, so two remain. One of these, vt3, lies in
    // the other region and is still taken into the list.
    ASSERT_EQ(request(147, {"vt2", "vt3", "vt2"}), std::optional<int>(1));
    EXPECT_NE(log.text().find(": Region va requested startd verifications.\n"), std::string::npos);
    ASSERT_EQ(request(143), std::optional<int>(1));
    tick(1000);
    tick(1005);
    // The manager's vt2 and vt3 and the direct request of vt1 have become one list, and both
    // schedds received the same one.
    EXPECT_EQ(forwarded(), (std::set<std::string>{"vt1", "vt2", "vt3"}));
    EXPECT_NE(log.take().find(": Queuing verification acknowledgment to region manager for region va.\n"),
              std::string::npos);
    std::optional<Received> to_manager = regmgrs_[0]->next(StartdVerifyAckCmd);
    ASSERT_TRUE(to_manager);
    EXPECT_EQ(to_manager->route, 0xCB000108u);
    HostList l = hostList(*to_manager);
    // The acknowledgement repeats the manager's own names, without the duplicate and without vt1,
    // which asked directly.
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(l.set(), (std::set<std::string>{"vt2", "vt3"}));
    std::optional<Received> to_startd = startds_[0]->next(StartdVerifyAckCmd);
    ASSERT_TRUE(to_startd);
    EXPECT_EQ(hostList(*to_startd).count, 0);
    // The listed startds asked through their manager: none of their own.
    for (int i : {1, 2}) startdDrained(*startds_[i], i == 1 ? "vt2" : "vt3");
    EXPECT_EQ(count(*startds_[1], StartdVerifyAckCmd) + count(*startds_[2], StartdVerifyAckCmd), 0u);
    regmgrDrained(*regmgrs_[0], "va");
    // The manager gets one acknowledgement for its list and not one for each name.
    EXPECT_EQ(count(*regmgrs_[0], StartdVerifyAckCmd), 1u);
}

TEST_F(Verify, WithNoScheddUpTheDirectRequestsGoAndARegionsListWaitsForALaterRequest) {
    setActive("va", "vr1");
    // Reference tracing runs from before the first request, so that liveTables sees each table's
    // count from its beginning.
    LogCapture refs(D_REFCOUNT);
    ASSERT_EQ(request(147, {"vt2"}), std::optional<int>(1));
    ASSERT_EQ(request(143), std::optional<int>(1));
    tick(1000);
    tick(1005);
    // The direct request is dropped, its table freed; the region keeps its
    // list (a reference of its own).
    std::vector<std::string> live = liveTables(refs.text());
    // Two tables were in use, one for the direct request and one for the region. The single
    // survivor is the region's.
    EXPECT_EQ(live.size(), 1u) << refs.text();
    // A schedd comes up: nothing was asked since, so nothing goes.
    scheddUp("vs1");
    scheddUp("vs2");
    // The region's list is still kept and both schedds are up, but a kept list does not start a
    // forwarding by itself.
    tick(1020);
    scheddDrained(*schedds_[0], "vs1");
    EXPECT_EQ(count(*schedds_[0], StartdVerifyNeededCmd), 0u);
    // A later request takes the region's list along.
    ASSERT_EQ(request(145), std::optional<int>(1));
    // One tick is enough here, 25 seconds after the one at 1005 that dropped the direct request.
    tick(1030);
    // The set joins vt2, kept by the region since before the schedds were up, with vt3 from the
    // new request. The dropped vt1 does not return.
    EXPECT_EQ(forwarded(), (std::set<std::string>{"vt2", "vt3"}));
    std::optional<Received> to_manager = regmgrs_[0]->next(StartdVerifyAckCmd);
    ASSERT_TRUE(to_manager);
    EXPECT_EQ(hostList(*to_manager).set(), (std::set<std::string>{"vt2"}));
    startdDrained(*startds_[0], "vt1");
    EXPECT_EQ(count(*startds_[0], StartdVerifyAckCmd), 0u) << "the dropped request is never acknowledged";
}

TEST_F(Verify, AListForAnUnknownRegionIsDroppedAndTheCallerStillGetsOne) {
    LogCapture log(D_ALWAYS | D_REFCOUNT);
    RefcountedHashtable* t = table({"vt1"});
    string name("nosuch");
    // The return value is 1 even though the list is dropped, so a caller cannot tell the two cases
    // apart by it.
    EXPECT_EQ(d_->addStartdListToVerify(t, name), 1);
    // The test still holds the reference table() gave it. The table reaches 0 only if the refused
    // call has kept none of its own.
    t->rel_ref("test");
    const std::string text = log.take();
    EXPECT_NE(text.find(": No region object found for region nosuch.\n"), std::string::npos) << text;
    EXPECT_TRUE(liveTables(text).empty()) << text;
    // The counter must not move for a dropped list, as no region holds anything to forward.
    EXPECT_EQ(d_->verify_requests_from_regmgrs, 0);
}

TEST_F(Verify, ADaemonThatEndsBeforeTheForwardingFreesWhatItGathered) {
    LogCapture log(D_REFCOUNT);
    ASSERT_EQ(request(143), std::optional<int>(1));
    // The one live table is the one that gathers the direct requests.
    EXPECT_EQ(liveTables(log.text()).size(), 1u);
    // The queue to the central manager is detached before the daemon is destroyed, in the same
    // order as in TearDown, which then finds d_ null and does neither.
    d_->setNegotiatorQueue(nullptr, nullptr);
    d_.reset();
    // The log is read with text() and not emptied in between, so the increments from before are
    // still there to be set against the final decrements.
    EXPECT_TRUE(liveTables(log.text()).empty()) << log.text();
}

TEST_F(Verify, BadListsOf263RecordNothing) {
    const struct {
        const char* what;
        Outgoing request;
    } rows[] = {
        {"count beyond the record",
         Outgoing(StartdVerifyNeededCmd).from(QV_XactRegMgr).to(QV_XactResd).putInt(5).putString("vt1").putString("vt2")},
        {"a name that cannot be read",
         Outgoing(StartdVerifyNeededCmd).from(QV_XactRegMgr).to(QV_XactResd).putInt(2).putString("vt1").putUInt(0x7ffffff0u)},
        {"a count that cannot be read", Outgoing(StartdVerifyNeededCmd).from(QV_XactRegMgr).to(QV_XactResd)},
        {"a negative count", Outgoing(StartdVerifyNeededCmd).from(QV_XactRegMgr).to(QV_XactResd).putInt(-1)},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log(D_ALWAYS | D_REFCOUNT);
        // The sender is vr1, which is in a region manager list. The lists are therefore not turned
        // away because of who sends them, and it is the reading that fails.
        auto c = connect(147);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(r.request));
        // Unanswered: the daemon ends the connection.
        EXPECT_TRUE(c->waitClosed(20000));
        // Names read before the failure may already be in a table, as vt1 is in the first row, so
        // the check is that no such table stays behind.
        EXPECT_TRUE(liveTables(log.text()).empty()) << log.text();
        QvRegion* va = region("va");
        // A list that was found would come with a reference, which is given back below so that a
        // failing row does not also leave a table behind.
        RefcountedHashtable* kept = va->getStartdsToVerify();
        va->rel_ref();
        EXPECT_EQ(kept, nullptr);
        if (kept) kept->rel_ref("test");
        EXPECT_EQ(d_->verify_requests_from_regmgrs, 0);
        // Null here means that the broken list was not taken for a direct request of the sender
        // either.
        EXPECT_EQ(d_->startd_hosts_to_verify, nullptr);
    }
}

// The passing-on threads' bodies, run here to their end.
TEST_F(Verify, OrdersPassedOnRegionByRegion) {
    // The fifth host list entry and vt4 test what is dropped; the columns set who is reachable. In
    // the row with vb's manager at 233, order 50 gives vr1 one list of vt1 and vt2, goes to vt3
    // directly, and leaves vt4 out. Order 268 with the same manager still sends vt3 through vr2.
    const struct {
        const char* what;
        int command;
        // With an empty own region the orders are not split by region at all: they go directly to
        // each startd listed, including vt4, which has no region.
        const char* own_region;
        // Both "None" and an empty name are used here for a region without an active manager.
        const char* va_manager;  // vb's is vr2
        int vr2_version;
        // What arrives: at the startds directly, at each region manager.
        std::set<std::string> direct;
        // Index 0 is va with vr1 and index 1 is vb with vr2. An empty set means that the manager
        // must receive nothing.
        std::set<std::string> to_manager[2];
        // Null means that the row checks no log line.
        const char* logged;
    } rows[] = {
        {"50, no own region", VerifyStartdCmd, "", "vr1", 234, {"vt1", "vt2", "vt3", "vt4"}, {{}, {}}, nullptr},
        {"268, no own region", ConfirmStartdDrainCmd, "", "vr1", 234, {"vt1", "vt2", "vt3", "vt4"}, {{}, {}}, nullptr},
        {"50, va without manager, vb at 234", VerifyStartdCmd, "va", "None", 234, {"vt1", "vt2"}, {{}, {"vt3"}},
         ": No region manager is active for region va.\n"},
        {"50, vb's manager at 233", VerifyStartdCmd, "va", "vr1", 233, {"vt3"}, {{"vt1", "vt2"}, {}},
         ": Machine vr2 for region vb is on an earlier protocol version.\n"},
        {"268, vb's manager at 233", ConfirmStartdDrainCmd, "va", "vr1", 233, {}, {{"vt1", "vt2"}, {"vt3"}},
         ": Queueing confirm drain to region vb.\n"},
        {"268, va without manager", ConfirmStartdDrainCmd, "va", "", 234, {"vt1", "vt2"}, {{}, {"vt3"}},
         ": Queueing confirm drain transactions directly to the Startds of region va.\n"},
    };
    const char* startd_names[] = {"vt1", "vt2", "vt3", "vt4"};
    const char* regions[] = {"va", "vb"};
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        ownRegion(r.own_region);
        setActive("va", r.va_manager);
        setActive("vb", "vr2");
        rm("vr1")->setVersion(238);
        rm("vr2")->setVersion(r.vr2_version);
        // The peers keep what they received across the rows, so each row is judged by the growth
        // over these counts.
        size_t startd0[4], mgr0[2];
        for (int i = 0; i < 4; ++i) startd0[i] = count(*startds_[i], r.command);
        for (int i = 0; i < 2; ++i) mgr0[i] = count(*regmgrs_[i], r.command);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        // vt2 is listed twice; vt4 is in no region (dropped when orders go
        // by region).
        RefcountedHashtable* hosts = table({"vt1", "vt2", "vt3", "vt4", "vt2"});
        // The function runs to its end in this thread, so the orders are queued when it returns.
        // It is also left to give back the table's reference, which the test does not do.
        if (r.command == VerifyStartdCmd) ResMgrDaemon::processVerifyStartds(hosts);
        else ResMgrDaemon::processConfirmDrainStartds(hosts);
        const std::string text = log.take();
        if (r.logged) {
            EXPECT_NE(text.find(r.logged), std::string::npos) << text;
        }
        // The low digits are the command, 0x32 for 50 and 0x10C for 268. The leading 0xC4 goes
        // with startds and 0xCB with region managers.
        const unsigned route_to_startd = r.command == VerifyStartdCmd ? 0xC4000032u : 0xC400010Cu;
        const unsigned route_to_manager = r.command == VerifyStartdCmd ? 0xCB000032u : 0xCB00010Cu;
        for (int i = 0; i < 4; ++i) {
            startdDrained(*startds_[i], startd_names[i]);
            const bool wanted = r.direct.count(startd_names[i]) > 0;
            // The order's connection may be logged after the sentinel's.
            if (wanted) {
                EXPECT_TRUE(startds_[i]->waitForCount(startd0[i] + 1, r.command)) << startd_names[i];
            }
            // The exact count matters for vt2, which is listed twice but may be sent only one
            // order.
            EXPECT_EQ(count(*startds_[i], r.command), startd0[i] + (wanted ? 1 : 0)) << startd_names[i];
            if (!wanted) continue;
            std::vector<Received> all = startds_[i]->received();
            // The search runs from the newest message backwards, because the same command may have
            // arrived in earlier rows and a sentinel may have come after it.
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                if (it->command != r.command) continue;
                EXPECT_EQ(it->route, route_to_startd);
                EXPECT_EQ(hostList(*it).count, 0);
                break;
            }
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(regions[i]);
            if (r.to_manager[i].empty()) {
                // A region without a manager has no queue to drain.
                if (i == 0 && std::string(r.va_manager) != "vr1") continue;
                regmgrDrained(*regmgrs_[i], regions[i]);
                EXPECT_EQ(count(*regmgrs_[i], r.command), mgr0[i]);
                continue;
            }
            // A manager receives its startds' names in one list, whereas a startd addressed
            // directly receives an empty one.
            std::optional<Received> got = regmgrs_[i]->next(r.command);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->route, route_to_manager);
            HostList l = hostList(*got);
            EXPECT_EQ(l.set(), r.to_manager[i]);
            EXPECT_EQ(l.names.size(), l.set().size()) << "each name once";
        }
    }
}

TEST_F(Verify, TheCentralManagersOrdersStartAThreadThatPassesThemOn) {
    // Without an own region the orders go straight to the startds, so their arrival shows that the
    // thread has run.
    ownRegion("");
    order(VerifyStartdCmd, {"vt1", "vt1", "vt2"});
    // order() returns when the daemon has read the order, which may be before the thread has
    // passed it on. The arrival is therefore waited for and not just counted.
    ASSERT_TRUE(startds_[0]->waitForCount(1, VerifyStartdCmd));
    ASSERT_TRUE(startds_[1]->waitForCount(1, VerifyStartdCmd));
    order(ConfirmStartdDrainCmd, {"vt3"});
    ASSERT_TRUE(startds_[2]->waitForCount(1, ConfirmStartdDrainCmd));
    std::optional<Received> got = startds_[2]->next(ConfirmStartdDrainCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->route, 0xC400010Cu);

    ownRegion("va");
    // An order 50 goes through a region's manager only if that manager is active and at 234 or
    // later in the rows above, so both are set before the order is sent.
    setActive("vb", "vr2");
    rm("vr2")->setVersion(234);
    order(VerifyStartdCmd, {"vt3"});
    std::optional<Received> to_manager = regmgrs_[1]->next(VerifyStartdCmd);
    ASSERT_TRUE(to_manager);
    EXPECT_EQ(to_manager->route, 0xCB000032u);
    EXPECT_EQ(hostList(*to_manager).set(), (std::set<std::string>{"vt3"}));
}

TEST_F(Verify, OrdersThatAreRefusedOrBrokenStartNoThreadAndLeaveNoTable) {
    for (int command : {VerifyStartdCmd, ConfirmStartdDrainCmd}) {
        SCOPED_TRACE(command);
        // From a machine other than the central manager: refused unread.
        {
            LogCapture log(D_FILTER | D_FULLDEBUG | D_REFCOUNT);
            // The query that order() sends after it is still answered, so a filtered order leaves
            // the connection usable.
            order(command, {"vt1"}, 143);
            const std::string text = log.take();
            EXPECT_NE(text.find(": Filter prevented transaction from executing.\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("startd names from CM"), std::string::npos) << text;
            // With no reference traced at all, no table was ever made for this order.
            EXPECT_EQ(text.find("REF(REFCOUNTEDHASHTABLE)"), std::string::npos) << text;
        }
        // An empty list is taken silently.
        {
            LogCapture log(D_ALWAYS | D_FULLDEBUG | D_REFCOUNT);
            // An empty list is accepted and the connection stays open, but it makes no table and
            // logs no receipt of names.
            order(command, {});
            const std::string text = log.take();
            EXPECT_EQ(text.find("startd names from CM"), std::string::npos) << text;
            EXPECT_EQ(text.find("REF(REFCOUNTEDHASHTABLE)"), std::string::npos) << text;
        }
        // Three names, the second unreadable; and a count beyond the record.
        const struct {
            const char* what;
            Outgoing request;
        } broken[] = {
            {"second name unreadable",
             Outgoing(command).from(QV_XactCM).to(QV_XactResd).putInt(3).putString("vt1").putUInt(0x7ffffff0u)},
            {"count beyond the record", Outgoing(command).from(QV_XactCM).to(QV_XactResd).putInt(9).putString("vt1")},
        };
        for (auto& b : broken) {
            SCOPED_TRACE(b.what);
            LogCapture log(D_ALWAYS | D_FULLDEBUG | D_REFCOUNT);
            // order() cannot be used for these, because the daemon closes the connection and the
            // query behind the order would get no answer.
            auto c = connect(149);
            ASSERT_TRUE(c);
            ASSERT_TRUE(c->send(b.request));
            EXPECT_TRUE(c->waitClosed(20000));
            const std::string text = log.take();
            EXPECT_NE(text.find(": Cannot receive startd host name.\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("Received list of startd names from CM"), std::string::npos) << text;
            // This shows that a table was in use. Without it the next check would pass just as
            // well on a log that mentions no table.
            EXPECT_NE(text.find("REF(REFCOUNTEDHASHTABLE)"), std::string::npos) << text;
            EXPECT_TRUE(liveTables(text).empty()) << text;
        }
    }
    // Nothing reached a startd.
    startdDrained(*startds_[0], "vt1");
    // The drain comes first, so an order still waiting in the queue would be counted here.
    EXPECT_EQ(count(*startds_[0], VerifyStartdCmd) + count(*startds_[0], ConfirmStartdDrainCmd), 0u);
}

TEST(RefcountedHashtable, HoldsEachNameOnceAndGoesWithItsLastReference) {
    LogCapture log(D_REFCOUNT);
    auto* t = new RefcountedHashtable(19, 0.75f);
    EXPECT_EQ(t->bucket_count(), 47u);
    // get_ref returns the count after the step, so a new table begins at 0 and the first reference
    // makes it 1.
    EXPECT_EQ(t->get_ref("one"), 1);
    EXPECT_EQ(t->get_ref("two"), 2);
    t->add("a");
    t->add("a");
    t->add("b");
    // Adding "a" a second time changes nothing, so three calls leave two names.
    EXPECT_EQ(t->size(), 2u);
    // display_ref reports the count and leaves it as it is: it is still 2 here, and the next
    // release makes it 1.
    EXPECT_EQ(t->display_ref(), 2);
    EXPECT_EQ(t->rel_ref("two"), 1);
    // The last release frees the table, so t must not be used after this line; the remaining
    // checks look at the log alone.
    EXPECT_EQ(t->rel_ref("one"), 0);
    const std::string text = log.take();
    EXPECT_NE(text.find(" count incremented to 2, label two.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("-REF(REFCOUNTEDHASHTABLE):0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" count decremented to 0, label one.\n"), std::string::npos) << text;
    EXPECT_TRUE(liveTables(text).empty());
}

// The table has never been referenced, so its count is 0 and the first release would take it
// below. EXPECT_DEATH runs the block in a child process, so the abort does not end the test
// program.
TEST(RefcountedHashtableDeathTest, AReleaseBelowZeroAborts) {
    EXPECT_DEATH(
        {
            auto* t = new RefcountedHashtable(19, 0.75f);
            t->rel_ref("unreferenced");
        },
        "");
}

}  // namespace
