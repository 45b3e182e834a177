// A schedd's report (19) as the schedd encodes it, from a peer on loopback
// to the in-process resource manager, which applies it on the schedd
// machine's local queue: a schedd that says it runs is marked up and gets
// the scheduler registrations (210) on its own port, one that stops running
// is marked down, a fenced schedd's report and one that is no machine change
// nothing. No report changes what the node's startd reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "config/QvMachine.h"
#include "config/SchedulerRegistration.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/ReportBuffer.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/ContextList.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/LockTrace.h"
#include "thread/tests/LogCapture.h"

namespace {

using namespace std::chrono_literals;
typedef ResMgrMachine R;

constexpr const char* ScheddHost = "rmsched81";
constexpr const char* ScheddAddress = "127.0.0.81";

// The machine object a schedd reports, encoded as the schedd buffers it: a
// record of its own, without the startd's data.
std::string scheddReport(int state) {
    // The record is made with new instead of being looked up by name, so building the buffer never
    // writes to the manager's own record of the machine. Only the state varies between cases; the
    // job count is a fixed filler.
    auto* m = new QvMachine();
    QvMachine::ScheddCounts counts;
    counts.state = state;
    counts.total_jobs = 3;
    m->setScheddCounts(counts);
    datum d{};
    {
        // The stream has a block of its own, so it is flushed and destroyed before the bytes are
        // copied out of the datum. The route flag is set before the record is routed, because
        // encoding happens during that call.
        QvStream s(&d, XDR_ENCODE);
        s.routeFlag(OutboundTransAction::makeRouteFlag(QV_XactSchedd, QV_XactResd, ScheddInfoTransaction));
        Element* e = m;
        EXPECT_TRUE(s.route(e));
        s.xdrbuf_flush();
    }
    // The length is passed explicitly because encoded data holds zero bytes, at which a plain C
    // string copy would stop. The copy must come before the buffer is released.
    std::string bytes(d.dptr, static_cast<size_t>(d.dsize));
    ReportBuffer::releaseBytes(&d);
    delete m;
    return bytes;
}

// Runs on the machine's local queue once everything queued before it ran.
class Applied : public OutboundTransAction {
public:
    Applied() : OutboundTransAction(0, SockStream) {}
    // A promise can be fulfilled only once, so every report needs a new Applied.
    void do_command() override { ran.set_value(); }
    std::promise<void> ran;
};

class ScheddReport : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time from
        // overwriting each other's hosts file.
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmschedd-hosts-" + std::to_string(getpid()));
        std::ofstream(hosts_) << ScheddAddress << " " << ScheddHost << "\n";
        // Set after the temporary stream has closed the file and before the daemon exists, so that
        // later lookups of rmsched81 find 127.0.0.81.
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        daemon_ = std::make_unique<ResMgrDaemon>();
        daemon_->registerCommands();
        auto* listener = new InetListenInfo(0, "schedd report test");
        // Port 0 lets the system pick a free port; the tests read the real one back from the
        // listener. If an assertion fails here the test body is skipped but TearDown still runs,
        // which is why that checks daemon_ before using it.
        ASSERT_EQ(daemon_->startListener(listener), 0);
        daemon_->resdCollectorStreamListenInfo = listener;
        const int schedd_port = schedd_.listenTcp(ScheddAddress);
        ASSERT_GT(schedd_port, 0);
        // The peer listens on the schedd machine's own address and its port is published here, so
        // the registrations the manager sends to the schedd arrive at schedd_.
        QvMachine::schedd_stream_port = schedd_port;

        auto* r = new SchedulerRegistration();
        r->scheduler_id = "sched-a";
        r->scheduler_hostname = "sched-a.example";
        r->scheduler_port = 7001;
        rmdSchedulerRegistrationManager& regs = daemon_->getSchedulerRegistrations();
        WRITE_LOCK(regs.lock(), "scheduler_registrations");
        // The qualified name calls the base class's method directly, without virtual dispatch. The
        // write lock is held around the change to the list.
        regs.SchedulerRegistrationManager::addSchedulerRegistration(r);
        RELEASE_LOCK(regs.lock(), "scheduler_registrations");
    }
    void TearDown() override {
        // The port is a static of QvMachine and outlives the fixture, so it has to be reset by
        // hand.
        QvMachine::schedd_stream_port = -1;
        if (daemon_) daemon_->resdCollectorStreamListenInfo = nullptr;
        daemon_.reset();
        schedd_.stop();
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    // Sends the report buffer as a 19 and waits until it has been applied.
    bool report(PeerConnection& c, R* m, const std::string& buffer) {
        // Returning true takes two steps. The answer to the second request shows that the
        // connection has got past the 19, whose work is then queued; the Applied queued behind it
        // shows that this work has run.
        if (!c.send(Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactResd).putString(buffer)))
            return false;
        // A later request's answer: the report is on the local queue.
        if (!c.send(Outgoing(QueryJobsCmd).from(QV_XactCommand).to(QV_XactResd)) || !c.readRecord()) return false;
        auto* a = new Applied;
        // The future is taken before queueing, since the action may already have run when queue()
        // returns and must not be touched after that.
        std::future<void> ran = a->ran.get_future();
        // If queueing fails there is no wait, and an action that never runs gives false after 20
        // seconds instead of hanging the test.
        return ResMgrLocalQueue::queue(m, a) && ran.wait_for(20s) == std::future_status::ready;
    }

    // The registrations a 210 carries, in order, and its action.
    struct Registrations {
        std::vector<std::string> ids, hosts;
        std::vector<int> ports;
        // Starts at a value the test does not expect, so a body that fails to decode cannot pass
        // for action 0.
        int action = -1;
        bool whole = false;
    };
    static Registrations registrationsOf(const Received& got) {
        Registrations out;
        ContextList<SchedulerRegistration> list;
        list.notOwner();
        list.donotLocate();
        BodyReader b = got.reader();
        // A list that does not decode returns early, leaving whole false and the vectors empty.
        if (!b.read([&](QvStream& s) { return list.decodeFastPath(s) != 0; })) return out;
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c)) {
            out.ids.push_back(r->scheduler_id.data());
            out.hosts.push_back(r->scheduler_hostname.data());
            out.ports.push_back(r->scheduler_port);
        }
        out.action = b.readInt();
        // True only if the action was read too and no bytes are left over behind it.
        out.whole = b.ok() && b.atEnd();
        return out;
    }

    std::filesystem::path hosts_;
    Peer schedd_;
    std::unique_ptr<ResMgrDaemon> daemon_;
};

TEST_F(ScheddReport, TheScheddsStateDecidesWhetherItIsMarkedUpOrDown) {
    constexpr uint32_t A = R::ACTIVE, C = R::CONNECTED, U = R::SCHEDD_UP, S = R::SEND_ALL;
    // Undecodable is a marker of this test, not a schedd state: it selects a junk buffer. Stamp is
    // far from the present time, so any other value afterwards means the report was stamped.
    constexpr int Undecodable = -1, Stamp = 12345;
    const struct {
        const char* what;
        uint32_t flags;
        int fenced;
        int state;  // what the report says
        const char* line;
        // Every report that is applied sets CONNECTED, except the one that takes the schedd down:
        // A|C|U|S becomes A|S, losing CONNECTED and SCHEDD_UP while SEND_ALL stays.
        uint32_t flags_after;
        int state_after;
        bool stamped;
        bool registrations;  // a 210 and the job-manager-up event
    } cases[] = {
        {"running, not up", A, 0, scheddRunning, "Schedd on machine rmsched81 is up\n", A | C | U | S, scheddRunning,
         true, true},
        {"running, not up, a send-all already active", A | S, 0, scheddRunning,
         "New Send All Command not queued for machine rmsched81 because one is already active.\n", A | C | U | S,
         scheddRunning, true, true},
        {"running and up", A | U, 0, scheddRunning, "SCHEDD update for \"rmsched81\"\n", A | C | U, scheddRunning,
         true, false},
        {"draining while up", A | C | U | S, 0, scheddDraining, "Schedd on machine rmsched81 is down\n", A | S,
         scheddDown, true, false},
        {"drained while down", A, 0, scheddDrained, "SCHEDD update for \"rmsched81\"\n", A | C, scheddDrained, true,
         false},
        {"fenced", A | U, 1, scheddDraining, "SCHEDD update for \"rmsched81\" discarded. Schedd has been fenced.\n",
         A | U, scheddRunning, false, false},
        {"no machine", A | U, 0, Undecodable, "Cannot receive machine from schedd\n", A | U, scheddRunning, false,
         false},
    };
    R* m = dynamic_cast<R*>(QvMachine::get_machine(ScheddHost));
    ASSERT_NE(m, nullptr);
    // The connection's source address is the schedd machine's, which ties the reports to
    // rmsched81. All cases share this connection, so the one whose buffer is no machine must still
    // get its follow-up request answered.
    auto conn = PeerConnection::tcp("127.0.0.1", daemon_->resdCollectorStreamListenInfo->port(), ScheddAddress, 20);
    ASSERT_TRUE(conn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is reset under its lock because the daemon's threads work on it too. Each
        // case starts from scheddRunning, so a refused report must leave exactly that state
        // behind.
        m->objectLock().p();
        m->status_flags = c.flags;
        m->set_schedd_fenced(c.fenced);
        m->set_schedd_state(scheddRunning);
        m->set_time_stamp(Stamp);
        // What the startd on the same node reported: no schedd report touches it.
        m->set_startd_state("Idle");
        m->set_cpus(16);
        m->objectLock().v();
        // Made anew for each case, so a line logged for an earlier case cannot satisfy this one.
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        const std::string buffer = c.state == Undecodable ? std::string(24, '\x5a') : scheddReport(c.state);
        ASSERT_TRUE(report(*conn, m, buffer));

        const std::string text = log.text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(m->status_flags, c.flags_after);
        EXPECT_EQ(m->get_schedd_state(), c.state_after);
        EXPECT_EQ(m->get_time_stamp() != Stamp, c.stamped);
        EXPECT_STREQ(m->startd_state().data(), "Idle");
        EXPECT_EQ(m->cpus(), 16);
        // Compares two truth values: the event line must be there when registrations are expected
        // and must be absent otherwise.
        EXPECT_EQ(text.find("Send QVR_JOB_MGR_UP_EVENT to all registered processes.\n") != std::string::npos,
                  c.registrations)
            << text;
        if (!c.registrations) continue;
        std::optional<Received> got = schedd_.next(SchedulerRegistrationCmd);
        ASSERT_TRUE(got);
        // The low part of the route is the command: 0xD2 is 210.
        EXPECT_EQ(got->route, 0xC20000D2u);
        const Registrations r = registrationsOf(*got);
        EXPECT_TRUE(r.whole);
        // The daemon's own entry comes first, with the local host name and its listener's port,
        // followed by the one SetUp added with port 7001.
        EXPECT_EQ(r.ids, (std::vector<std::string>{"", "sched-a"}));
        EXPECT_EQ(r.hosts, (std::vector<std::string>{HostResolver::localName().data(), "sched-a.example"}));
        EXPECT_EQ(r.ports, (std::vector<int>{daemon_->resdCollectorStreamListenInfo->port(), 7001}));
        EXPECT_EQ(r.action, 0);
    }
    conn->endOfTransmission();
}

}  // namespace
