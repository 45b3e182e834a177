// Forwarding of machine data against peers on loopback playing the central
// manager and the schedds: the quiet-tick rule, the startd versions for the
// schedds, the version gates, the retry after a failed delivery, the
// selection of the schedds and which machines the central manager hears of.
// The timer's action is driven directly; each check waits for what the
// peers received.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "FrameKit.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "resmgr/ForwardStartdInfoOutboundTransaction.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/testing/TestPort.h"

namespace {

using namespace std::chrono_literals;

// The flags report() sets on a machine. SCHEDD_UP is left out, so a reported machine does not
// count as a running schedd.
constexpr uint32_t Reported = ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_REPORTED | ResMgrMachine::STARTD_UP;
using framekit::count;
using framekit::Sentinel;
using framekit::SentinelCmd;

// The machines: three groups (declared out of name order) and four schedds.
const char* const kAdmin =
    "fw-g2: type = machine_group\n"
    "fw-g0: type = machine_group\n"
    "fw-g1: type = machine_group\n"
    "fw-a1: type = machine\n  machine_group = fw-g1\n"
    "fw-a2: type = machine\n  machine_group = fw-g1\n"
    "fw-a3: type = machine\n  machine_group = fw-g1\n"
    "fw-b1: type = machine\n  machine_group = fw-g2\n"
    "fw-b2: type = machine\n  machine_group = fw-g2\n"
    "fw-b3: type = machine\n  machine_group = fw-g2\n"
    "fws1: type = machine\n  schedd_runs_here = true\n"
    "fws2: type = machine\n  schedd_runs_here = true\n"
    "fws3: type = machine\n  schedd_runs_here = true\n";
// Keep this in step with kAdmin: SetUp clears the flags and change bits of the machines named
// here, and one left out would start with whatever reading the configuration set.
const char* const kMachines[] = {"fw-a1", "fw-a2", "fw-a3", "fw-b1", "fw-b2", "fw-b3", "fws1", "fws2", "fws3"};

// The name must be a configured machine, because callers use the result without a null check.
ResMgrMachine* rm(const char* name) { return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name)); }

// An XDR string as it appears in a buffer.
std::vector<unsigned char> xdrString(const std::string& s) {
    // Four bytes of length, high byte first, then the characters padded with zeros to a multiple
    // of four. "END" gives 0 0 0 3 E N D 0, eight bytes. Just the lowest length byte is filled in,
    // so s must be shorter than 256 characters.
    std::vector<unsigned char> b(4 + (s.size() + 3) / 4 * 4, 0);
    b[3] = static_cast<unsigned char>(s.size());
    std::memcpy(b.data() + 4, s.data(), s.size());
    return b;
}

// The machine-group buffer of a 228 to the central manager.
struct GroupBuffer {
    // The undecoded content of the datum; tests look for encoded names in it instead of parsing
    // the machine records.
    std::vector<unsigned char> bytes;
    // The position of the XDR string s, or npos.
    size_t at(const std::string& s) const {
        // The length prefix is part of the pattern, so a name does not match inside a longer one.
        // The position returned is that of the prefix, not of the first letter.
        std::vector<unsigned char> x = xdrString(s);
        auto it = std::search(bytes.begin(), bytes.end(), x.begin(), x.end());
        return it == bytes.end() ? std::string::npos : static_cast<size_t>(it - bytes.begin());
    }
    bool has(const std::string& s) const { return at(s) != std::string::npos; }
};

// Expects the body to be exactly one datum. Decoding allocates its bytes, so they are copied out
// and freed here.
GroupBuffer groupBuffer(const Received& r) {
    GroupBuffer g;
    BodyReader b = r.reader();
    EXPECT_TRUE(b.read([&](QvStream& s) {
        datum d;
        if (!s.route(&d)) return false;
        g.bytes.assign(d.dptr, d.dptr + d.dsize);
        std::free(d.dptr);
        return true;
    }));
    EXPECT_TRUE(b.ok() && b.atEnd());
    return g;
}

// The two lists of a 228 to a schedd.
struct VersionLists {
    // Parallel lists: versions[i] is the version of the startd on names[i].
    std::vector<std::string> names;
    std::vector<int> versions;
};

// The names come first on the wire, then the versions, and nothing may follow. A failed decode is
// reported as a test failure and leaves both lists empty or partly filled.
VersionLists versionLists(const Received& r) {
    VersionLists out;
    BodyReader b = r.reader();
    EXPECT_TRUE(b.read([&](QvStream& s) {
        Vector<string> names(0, 5);
        Vector<int> versions(0, 5);
        if (!s.route(names) || !s.route(versions)) return false;
        for (int i = 0; i < names.size(); ++i) out.names.push_back(names[i].data());
        for (int i = 0; i < versions.size(); ++i) out.versions.push_back(versions[i]);
        return true;
    }));
    EXPECT_TRUE(b.ok() && b.atEnd());
    return out;
}

// A forwarded buffer holding bytes, as its creators hand it over.
datum* buffer(const std::vector<unsigned char>& bytes) {
    // The struct comes from new and its bytes from malloc, so whoever ends up owning it must
    // release each in the matching way.
    auto* d = new datum;
    d->dsize = static_cast<int>(bytes.size());
    d->dptr = static_cast<char*>(std::malloc(bytes.size()));
    std::memcpy(d->dptr, bytes.data(), bytes.size());
    return d;
}

// Tests put machines into a state with report() and scheddUp(), call tick() in place of the timer,
// and then read what the peers received. To show that nothing was sent they drain the queue with a
// sentinel first and count afterwards.
class Forward : public testing::Test {
protected:
    void SetUp() override {
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmforward-hosts-" + std::to_string(getpid()));
        std::ofstream(hosts_) << "127.0.0.120 fwcm\n127.0.0.121 fws1\n127.0.0.122 fws2\n127.0.0.123 fws3\n";
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<ResMgrDaemon>();
        readConfiguration(kAdmin);
        for (const char* n : kMachines) {
            // Starts every machine with no flags and no changes, so a later 228 reflects what the
            // test itself did.
            ResMgrMachine* m = rm(n);
            m->status_flags = 0;
            m->changeBits().resetChangeBits();
        }
        // The central manager, and three schedds on one port.
        cm_port_ = cm_.listenTcp("127.0.0.120");
        ASSERT_GT(cm_port_, 0);
        cm_machine_ = Machine::get_machine("fwcm");
        // Well above 220, the lowest version that is sent a 228; the version test lowers it.
        cm_machine_->setVersion(238);
        d_->setCollectorQueue(new MachineStreamQueue("collector", cm_port_, AfInet, MachineQueue::QV_TOL), cm_machine_);
        // One static port serves all schedds, so the three peers must get the same number on their
        // own addresses. The search looks at the first address alone and the number may be taken
        // on the others, hence up to 20 tries, each with fresh peers.
        for (int tries = 0; tries < 20 && schedd_port_ <= 0; ++tries) {
            const int port = qvtest::freePortBelowEphemeral("127.0.0.121");
            for (auto& p : schedds_) p = std::make_unique<Peer>();
            if (schedds_[0]->listenTcp("127.0.0.121", port) == port && schedds_[1]->listenTcp("127.0.0.122", port) == port &&
                schedds_[2]->listenTcp("127.0.0.123", port) == port)
                schedd_port_ = port;
        }
        ASSERT_GT(schedd_port_, 0);
        QvMachine::schedd_stream_port = schedd_port_;
    }
    void TearDown() override {
        // Detaches the central manager's queue while the daemon still exists. The static port and
        // cluster pointer are reset as well, as they would otherwise carry over into the next
        // test.
        d_->setCollectorQueue(nullptr, nullptr);
        d_.reset();
        QvMachine::schedd_stream_port = -1;
        QvConfigReader::reset();
        QvConfig::this_cluster = nullptr;
        files_.reset();
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    // SetUp calls this with kAdmin; a test may call it again to replace the configuration while
    // the daemon stays.
    void readConfiguration(const char* admin) {
        // One at a time: each puts back the environment it found.
        files_.reset();
        files_ = std::make_unique<ConfigFiles>();
        files_->config("ADMIN_FILE = Quarv_admin\n");
        files_->admin(admin);
        QvConfigReader::install();
        QvConfig cfg;
        ASSERT_EQ(QvConfigReader::read(cfg), 1);
    }

    // A machine as a direct startd report leaves it: reported, available,
    // a value changed; the daemon told to forward after a quiet tick.
    void report(const char* name, int version, double load) {
        // The flags are added, so a machine that is also a schedd stays one. With need_update at 1
        // and can_update at 0, the next tick merely raises can_update and the one after it sends.
        ResMgrMachine* m = rm(name);
        m->status_flags |= Reported;
        m->setVersion(version);
        m->set_startd_state("Idle");
        m->set_load_average(load);
        d_->add_startd_node(m);
        d_->need_update(1);
        d_->can_update(0);
    }
    // Leaves need_update and can_update alone: a schedd coming up this way does not by itself
    // cause a forward.
    void scheddUp(const char* name, int version) {
        ResMgrMachine* m = rm(name);
        m->status_flags |= ResMgrMachine::SCHEDD_UP | ResMgrMachine::ACTIVE;
        m->setVersion(version);
    }
    // Runs the timer's action on the test's own thread, so the daemon's flags can be checked as
    // soon as it returns.
    void tick() { d_->forward_startd_update_thread.IntervalAction(); }

    // Everything queued before to the central manager (schedd n) has arrived.
    void cmDrained() {
        // The count is taken before queueing; taken afterwards it could already include this
        // sentinel, and the wait would be for one that is never sent.
        const size_t before = count(cm_, SentinelCmd);
        d_->queueCollector(new Sentinel);
        ASSERT_TRUE(cm_.waitForCount(before + 1, SentinelCmd));
    }
    // n counts from 0 and the host names from 1, so schedd 2 is fws3.
    void scheddDrained(int n) {
        const size_t before = count(*schedds_[n], SentinelCmd);
        rm(("fws" + std::to_string(n + 1)).c_str())->queueSchedd(new Sentinel);
        ASSERT_TRUE(schedds_[n]->waitForCount(before + 1, SentinelCmd));
    }

    std::filesystem::path hosts_;
    std::unique_ptr<ConfigFiles> files_;
    std::unique_ptr<ResMgrDaemon> d_;
    // TearDown drops the daemon explicitly, so the peers outlive it although they are declared
    // after it and would otherwise be destroyed first.
    Peer cm_;
    int cm_port_ = 0;
    Machine* cm_machine_ = nullptr;
    std::unique_ptr<Peer> schedds_[3];
    int schedd_port_ = 0;
};

TEST_F(Forward, ABurstOfReportsGoesOutOnceAtTheFirstQuietTick) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // Reports keep arriving within each tick: nothing is forwarded.
    for (const char* n : {"fw-a1", "fw-a2", "fw-b1"}) {
        SCOPED_TRACE(n);
        // Each report puts can_update back to 0 and each tick raises it to 1, so no tick in this
        // loop finds it already raised.
        report(n, 238, 0.5);
        tick();
        EXPECT_EQ(d_->need_update(), 1);
        EXPECT_EQ(d_->can_update(), 1);
    }
    // The first quiet tick: one 228 with every one of them.
    tick();
    // Sending clears the request; a further 228 needs need_update set again.
    EXPECT_EQ(d_->need_update(), 0);
    std::optional<Received> got = cm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(got);
    // The low byte E4 is 228, the command. The top byte is C3 to the central manager and C2 to a
    // schedd, as the later tests show.
    EXPECT_EQ(got->route, 0xC30000E4u);
    GroupBuffer g = groupBuffer(*got);
    for (const char* n : {"fw-a1", "fw-a2", "fw-b1"}) EXPECT_TRUE(g.has(n)) << n;
    // Every group in name order, then the end.
    ASSERT_TRUE(g.has("fw-g0") && g.has("fw-g1") && g.has("fw-g2") && g.has("END"));
    // kAdmin declares the groups as g2, g0, g1, so this order can only come from sorting by name.
    EXPECT_LT(g.at("fw-g0"), g.at("fw-g1"));
    EXPECT_LT(g.at("fw-g1"), g.at("fw-g2"));
    // "END" takes eight bytes encoded, so its position plus 8 being the size shows that nothing
    // follows it.
    EXPECT_EQ(g.at("END") + 8, g.bytes.size());
    // Nothing changed since: quiet ticks send nothing more.
    tick();
    tick();
    // The sentinel travels on the same queue, so once it has arrived a second 228 would have been
    // counted too.
    cmDrained();
    EXPECT_EQ(count(cm_, ForwardStartdInfoTransaction), 1u);

    // No schedd is up: the versions go nowhere and are not listed again.
    const std::string text = log.take();
    EXPECT_NE(text.find("Not need forwarding any startd version to schedd daemons (empty schedd list).\n"),
              std::string::npos)
        << text;
    // The list is emptied even though no schedd was there to receive it. A schedd that comes up
    // later is served by a call of its own, tested further down.
    EXPECT_EQ(d_->forward_version_startd_list.size(), 0);
    EXPECT_NE(text.find("need_update flag is set to 0.\n"), std::string::npos);
    EXPECT_NE(text.find("can_update flag is set to 1.\n"), std::string::npos);
}

// A delivered 228 uses up the change bits it was written with: asked to
// forward again with nothing new, the central manager hears of no machine;
// one attribute changed brings back that machine alone.
TEST_F(Forward, ADelivered228CarriesOnlyWhatChangedSinceTheLast) {
    // Two machines are reported; the first tick below raises can_update and the second sends.
    for (const char* n : {"fw-a1", "fw-a2"}) report(n, 238, 0.5);
    tick();
    tick();
    std::optional<Received> first = cm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(first);
    ASSERT_TRUE(groupBuffer(*first).has("fw-a1"));

    // can_update is still 1 from the ticks before, so a single tick is enough to send.
    d_->need_update(1);
    tick();
    std::optional<Received> quiet = cm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(quiet);
    GroupBuffer q = groupBuffer(*quiet);
    EXPECT_TRUE(q.has("fw-g0") && q.has("END"));
    EXPECT_FALSE(q.has("fw-a1"));
    EXPECT_FALSE(q.has("fw-a2"));

    // Differs from the 0.5 reported above, which marks this machine changed. fw-a1 keeps its value
    // and has to stay out.
    rm("fw-a2")->set_load_average(1.5);
    d_->need_update(1);
    tick();
    std::optional<Received> changed = cm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(changed);
    GroupBuffer g = groupBuffer(*changed);
    EXPECT_TRUE(g.has("fw-a2"));
    EXPECT_FALSE(g.has("fw-a1"));
}

// The three versions straddle the gate: 238 and 220 get the list, 219 does not.
TEST_F(Forward, ANewStartdReachesEveryActiveScheddOnce) {
    scheddUp("fws1", 238);
    scheddUp("fws2", 220);
    scheddUp("fws3", 219);
    report("fw-a1", 238, 1.0);
    report("fw-b1", 230, 1.0);
    EXPECT_EQ(d_->forward_version_startd_list.size(), 2);
    // Skips the tick that would only raise can_update, so the next one sends.
    d_->can_update(1);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    tick();
    for (int n : {0, 1}) {
        SCOPED_TRACE(n);
        std::optional<Received> got = schedds_[n]->next(ForwardStartdInfoTransaction);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->route, 0xC20000E4u);
        VersionLists l = versionLists(*got);
        EXPECT_EQ(l.names, (std::vector<std::string>{"fw-a1", "fw-b1"}));
        EXPECT_EQ(l.versions, (std::vector<int>{238, 230}));
    }
    // Sent once to whoever is up, the new startds are forgotten, which is why the second tick has
    // an empty startd list.
    EXPECT_EQ(d_->forward_version_startd_list.size(), 0);
    // The central manager still has its data.
    ASSERT_TRUE(cm_.next(ForwardStartdInfoTransaction));

    // Nothing new: no second list to anybody; below 220 never one.
    d_->need_update(1);
    tick();
    const std::string text = log.take();
    EXPECT_NE(text.find("Not need forwarding any startd version to schedd daemons (empty startd list).\n"),
              std::string::npos);
    EXPECT_NE(text.find("The schedd on fws3 has protocol version 219; no startd version is sent to it.\n"),
              std::string::npos)
        << text;
    // Draining all three makes the counts final: one list each for fws1 and fws2, none for fws3,
    // whose queue still carries the sentinel.
    for (int n : {0, 1, 2}) {
        scheddDrained(n);
        EXPECT_EQ(count(*schedds_[n], ForwardStartdInfoTransaction), n == 2 ? 0u : 1u) << n;
    }
}

// Calls the forwarding directly with one chosen schedd, so the list is built from the machines'
// flags and not from the startds waiting for a tick.
TEST_F(Forward, AScheddOfItsOwnGetsEveryAvailableStartd) {
    scheddUp("fws1", 238);
    scheddUp("fws2", 238);
    // Reported with fw-b1 first, yet the list expected below has fw-a1 first.
    for (const char* n : {"fw-b1", "fw-a1"}) report(n, 236, 0.0);
    // Has reported once but lacks STARTD_UP, so it is left out and a log line says so.
    rm("fw-a2")->status_flags = ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_REPORTED;
    LogCapture log(D_FULLDEBUG);
    Vector<ResMgrMachine*> only(0, 5);
    only.insert(rm("fws1"));
    d_->forwardStartdUpdateInfoToSchedd(only, 0);
    std::optional<Received> got = schedds_[0]->next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(got);
    VersionLists l = versionLists(*got);
    EXPECT_EQ(l.names, (std::vector<std::string>{"fw-a1", "fw-b1"}));
    EXPECT_EQ(l.versions, (std::vector<int>{236, 236}));
    EXPECT_NE(log.text().find("startd daemon on machine fw-a2 is not started.\n"), std::string::npos);
    // The list of new startds is left for the tick.
    EXPECT_EQ(d_->forward_version_startd_list.size(), 2);
    // fws2 is up as well but was not in the vector passed in, so it must get nothing.
    scheddDrained(1);
    EXPECT_EQ(count(*schedds_[1], ForwardStartdInfoTransaction), 0u);
}

TEST_F(Forward, ACentralManagerBelow220GetsNothing) {
    const struct {
        int version;
        bool sent;
    } cases[] = {{219, false}, {220, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        cm_machine_->setVersion(c.version);
        const size_t before = count(cm_, ForwardStartdInfoTransaction);
        // The version doubles as the load, 219 and then 220, so the machine has a changed value in
        // both rounds.
        report("fw-a1", 238, c.version);
        d_->can_update(1);
        tick();
        cmDrained();
        EXPECT_EQ(count(cm_, ForwardStartdInfoTransaction), before + (c.sent ? 1 : 0));
    }
    // Queued while the version allowed it, run after it fell: dropped, and
    // the central manager receives no record of it; a forwarded buffer too.
    cm_machine_->setVersion(219);
    // Counts all commands, so the loop below looks just at what arrived after the version fell.
    const size_t before = cm_.received().size();
    // Queueing directly goes around the tick, so here the transactions themselves have to refuse.
    d_->queueCollector(new SendStartdInfoOutboundTransaction);
    d_->queueCollector(new ForwardStartdInfoOutboundTransaction(buffer({1, 2, 3, 4})));
    cmDrained();
    const std::vector<Received> got = cm_.received();
    // A record that was begun and broken off is tolerated; a complete 228 is the failure.
    for (size_t i = before; i < got.size(); ++i)
        EXPECT_TRUE(got[i].command != ForwardStartdInfoTransaction || !got[i].complete) << "a complete 228";
}

TEST_F(Forward, WithoutMachineGroupsTheBufferHoldsOnlyTheEnd) {
    readConfiguration("fw-a1: type = machine\n");
    // Reported and changed, but in no group. The buffer is written group by group, so the machine
    // does not appear.
    report("fw-a1", 238, 2.0);
    d_->queueCollector(new SendStartdInfoOutboundTransaction);
    std::optional<Received> got = cm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(got);
    GroupBuffer g = groupBuffer(*got);
    // The record mark of the memory stream, then "END".
    ASSERT_EQ(g.bytes.size(), 12u);
    EXPECT_EQ(g.at("END"), 4u);
}

// A 228 to the central manager that tells of its first failed attempt.
template <class T>
class Counted : public T {
public:
    // The promise is held by reference and must outlive the transaction; the remaining arguments
    // are copied into the base class.
    template <class... A>
    explicit Counted(std::promise<void>& failed, A... a) : T(a...), failed_(failed) {}
    // The base runs first, so its log line is written before the test wakes up and looks for it.
    // The attempt check matters because a promise can be set only once; a second failure would
    // otherwise throw.
    int reInit(int attempt) override {
        const int rc = T::reInit(attempt);
        if (attempt == 1) failed_.set_value();
        return rc;
    }
    std::promise<void>& failed_;
};

TEST_F(Forward, AFailedDeliveryIsRetriedWithEveryReportedMachine) {
    // Nobody listens on the central manager's port yet.
    const int port = qvtest::freePortBelowEphemeral("127.0.0.120");
    d_->setCollectorQueue(new MachineStreamQueue("collector", port, AfInet, MachineQueue::QV_TOL), cm_machine_);
    const int base = MachineQueue::retry_base_ms.load();
    // Shortens the wait between attempts. The setting is shared by all queues, so the old value is
    // put back at the end.
    MachineQueue::retry_base_ms = 20;
    for (const char* n : {"fw-a1", "fw-a2", "fw-a3", "fw-b1"}) report(n, 238, 0.25);
    rm("fw-b2")->status_flags = ResMgrMachine::ACTIVE;                                     // never reported
    rm("fw-b3")->status_flags = ResMgrMachine::STARTD_REPORTED | ResMgrMachine::STARTD_UP;  // not active
    // Of the machines that should be sent, fw-a1 alone still has changes. Finding all four in the
    // retried buffer shows that a retry does not go by the change bits; fw-b2 and fw-b3 stay out
    // because of their flags.
    for (const char* n : {"fw-a2", "fw-a3", "fw-b1", "fw-b2", "fw-b3"}) rm(n)->changeBits().resetChangeBits();
    LogCapture log(D_FILTER);
    std::promise<void> failed;
    std::future<void> first = failed.get_future();
    d_->queueCollector(new Counted<SendStartdInfoOutboundTransaction>(failed));
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_NE(log.text().find("SendStartdInfoOutboundTransaction::reInit(int): Re-try transaction.\n"),
              std::string::npos)
        << log.text();
    // While it waits for its retry, a tick adds none.
    d_->need_update(1);
    d_->can_update(1);
    // Asks for another forward while the first is still pending; the count of 1 at the end shows
    // that the waiting 228 served both.
    tick();
    Peer late;
    // The same port as the queue's, so the next attempt finds somebody listening.
    ASSERT_EQ(late.listenTcp("127.0.0.120", port), port);
    std::optional<Received> got = late.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(got);
    GroupBuffer g = groupBuffer(*got);
    for (const char* n : {"fw-a1", "fw-a2", "fw-a3", "fw-b1"}) EXPECT_TRUE(g.has(n)) << n;
    for (const char* n : {"fw-b2", "fw-b3"}) EXPECT_FALSE(g.has(n)) << n;
    const size_t before = count(late, SentinelCmd);
    d_->queueCollector(new Sentinel);
    ASSERT_TRUE(late.waitForCount(before + 1, SentinelCmd));
    EXPECT_EQ(count(late, ForwardStartdInfoTransaction), 1u);
    MachineQueue::retry_base_ms = base;
    // late is local and ends with this function, before TearDown, so the queue leading to it is
    // dropped here.
    d_->setCollectorQueue(nullptr, nullptr);
}

TEST_F(Forward, AForwardedBufferIsRetriedWithTheSameBytes) {
    const int port = qvtest::freePortBelowEphemeral("127.0.0.120");
    d_->setCollectorQueue(new MachineStreamQueue("collector", port, AfInet, MachineQueue::QV_TOL), cm_machine_);
    const int base = MachineQueue::retry_base_ms.load();
    MachineQueue::retry_base_ms = 20;
    // The encoded form of "END". The transaction treats it as plain bytes, and comparing them
    // after a failed attempt shows that the attempt neither used up nor changed the buffer.
    const std::vector<unsigned char> bytes{0, 0, 0, 3, 'E', 'N', 'D', 0};
    std::promise<void> failed;
    std::future<void> first = failed.get_future();
    d_->queueCollector(new Counted<ForwardStartdInfoOutboundTransaction>(failed, buffer(bytes)));
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    Peer late;
    ASSERT_EQ(late.listenTcp("127.0.0.120", port), port);
    std::optional<Received> got = late.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->route, 0xC30000E4u);
    EXPECT_EQ(groupBuffer(*got).bytes, bytes);
    MachineQueue::retry_base_ms = base;
    d_->setCollectorQueue(nullptr, nullptr);
}

TEST_F(Forward, AStalledCentralManagerHoldsNoTickAndNoReport) {
    // It takes connections into its backlog and never answers.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A bare socket instead of a Peer: the kernel completes connections up to the backlog, but no
    // code here accepts or reads them.
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.120", &a.sin_addr);
    // The port was left at zero, so the system picks one; getsockname reads it back, and ntohs
    // turns it into the number the queue takes.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    d_->setCollectorQueue(new MachineStreamQueue("collector", ntohs(a.sin_port), AfInet, MachineQueue::QV_TOL),
                          cm_machine_);
    // A static counter shared by all such transactions, so the check below is relative to this
    // value.
    const int waiting = SendStartdInfoOutboundTransaction::waiting();
    report("fw-a1", 238, 3.0);
    d_->can_update(1);
    tick();
    // Its 228 has connected and stalls in the handshake.
    pollfd pending{fd, POLLIN, 0};
    // A listening socket becomes readable when a connection is pending, which tells that the first
    // 228 has left the queue and is no longer among the waiting.
    ASSERT_EQ(poll(&pending, 1, 20000), 1);
    for (int i = 0; i < 3; ++i) {
        // Reports and ticks go on; one more 228 waits behind the stalled one.
        report("fw-a2", 238, 3.0 + i);
        d_->can_update(1);
        tick();
        // Neither this nor the use of fw-a1's lock below may wait for the stalled send; a
        // transaction that kept a lock during its handshake would hang the test here.
        d_->refreshStartdInfo();
        ResMgrMachine* m = rm("fw-a1");
        m->objectLock().p();
        m->objectLock().v();
    }
    // Three rounds of report and tick add one waiting 228, not three, because a tick queues none
    // while one is already waiting.
    EXPECT_EQ(SendStartdInfoOutboundTransaction::waiting(), waiting + 1);
    // The request counts as served once a 228 is waiting, since that one is written from the
    // machines' state when it runs.
    EXPECT_EQ(d_->need_update(), 0);
    // Closing the listener resets what waits in its backlog.
    close(fd);
    d_->setCollectorQueue(nullptr, nullptr);
}

TEST_F(Forward, ActiveScheddsByModeAppendInNameOrder) {
    auto schedd = [](const char* name, uint32_t flags, ScheddState state) {
        ResMgrMachine* m = rm(name);
        m->status_flags = flags;
        m->set_schedd_state(state);
    };
    const uint32_t up = ResMgrMachine::SCHEDD_UP | ResMgrMachine::ACTIVE;
    // The four cases separate flags from state: fws1 has both, fws2 has the flags but is draining,
    // fws3 is running without flags, and fw-a1 has both without being a schedd host.
    schedd("fws1", up, scheddRunning);
    schedd("fws2", up, scheddDraining);
    schedd("fws3", 0, scheddRunning);
    schedd("fw-a1", up, scheddRunning);  // up, but not a schedd host
    auto names = [](const Vector<ResMgrMachine*>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->name().data());
        return out;
    };
    const struct {
        int mode;
        // Mode 0 goes by schedd hosts in running state and ignores the flags, so fws3 is in and
        // fws2 out. Mode 1 goes by the flags alone, so fws2 and even fw-a1 are in and fws3 is out.
        std::vector<std::string> expected;
    } cases[] = {
        {0, {"fw-b1", "fws1", "fws3"}},
        {1, {"fw-b1", "fw-a1", "fws1", "fws2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Vector<ResMgrMachine*> out(0, 5);
        // Inserted beforehand to show that the call appends: fw-b1 stays in front, outside the
        // name order of the rest.
        out.insert(rm("fw-b1"));
        get_active_schedds(out, c.mode);
        EXPECT_EQ(names(out), c.expected);
    }
}

// Asks a machine whether it is routed while this transaction runs.
class RouteProbe : public OutboundTransAction {
public:
    // The destination is what the machine's routing decision depends on, so each case sets its
    // own.
    RouteProbe(unsigned to, int allow, ResMgrMachine* m) : OutboundTransAction(228, SockStream), allow_(allow), m_(m) {
        origin(QV_XactResd);
        destination(to);
    }
    int enableRoute(Element*) override { return allow_; }
    // Asks from inside the running transaction, since the machine's answer draws on the
    // transaction's destination and on its enableRoute(), which returns allow_ here. Nothing is
    // written to a stream.
    void do_command() override { routed.set_value(m_->enableRoute()); }
    std::promise<int> routed;

private:
    int allow_;
    ResMgrMachine* m_;
};

// Towards the central manager a machine needs a change, both flags and the transaction's consent;
// taking away any one gives 0. Towards a schedd the consent alone decides.
TEST_F(Forward, OnlyTheCentralManagersDataLeaveOutUnchangedOrUnreportedMachines) {
    const uint32_t A = ResMgrMachine::ACTIVE, R = ResMgrMachine::STARTD_REPORTED;
    const struct {
        const char* what;
        unsigned destination;
        bool changed;
        uint32_t flags;
        int transaction_allows;
        int routed;
    } cases[] = {
        {"to the central manager, unchanged", QV_XactCM, false, A | R, 1, 0},
        {"to the central manager, changed", QV_XactCM, true, A | R, 1, 1},
        {"to the central manager, the transaction refuses", QV_XactCM, true, A | R, 0, 0},
        {"to the central manager, not active", QV_XactCM, true, R, 1, 0},
        {"to the central manager, never reported", QV_XactCM, true, A, 1, 0},
        {"to a schedd, unchanged and never seen", QV_XactSchedd, false, 0, 1, 1},
        {"to a schedd, the transaction refuses", QV_XactSchedd, true, A | R, 0, 0},
    };
    ResMgrMachine* m = rm("fw-a1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m->status_flags = c.flags;
        m->changeBits().resetChangeBits();
        // Adding 1.0 to the current load guarantees a different value, whatever the earlier cases
        // left behind.
        if (c.changed) m->set_load_average(m->load_average() + 1.0);
        auto* probe = new RouteProbe(c.destination, c.transaction_allows, m);
        // The test's own reference, given back after the result is read, so the probe's life does
        // not hang on the queue's hold alone.
        probe->get_ref(nullptr);
        // Taken before queueing, because the probe may run as soon as it is queued.
        std::future<int> routed = probe->routed.get_future();
        ASSERT_TRUE(ResMgrLocalQueue::queue(m, probe));
        ASSERT_EQ(routed.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(routed.get(), c.routed);
        probe->rel_ref(nullptr);
    }
    // Outside any transaction the machine goes.
    m->changeBits().resetChangeBits();
    // No flags and no changes: the state that would keep it from the central manager, and still it
    // is routed.
    m->status_flags = 0;
    EXPECT_EQ(m->enableRoute(), 1);
}

}  // namespace
