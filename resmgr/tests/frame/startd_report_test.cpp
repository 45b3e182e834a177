// The startd's reports applied to the machine records, each sent as a real
// 20 (27) from a peer on loopback, the bytes made by the startd's own
// encoder in a helper program: flags, events, instances, power states,
// resources, the forwarding flags, and reports that must be refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrameKit.h"
#include "config/QvAdapter.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/CentralRoles.h"
#include "fwork/AllCommands.h"
#include "fwork/InetListenInfo.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransActionCounter.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/testing/RunProgram.h"

namespace {

using namespace std::chrono_literals;
using framekit::Probe;
using framekit::runOnQueue;
using Bytes = std::vector<unsigned char>;

// The debug classes a LogCapture records here; the lines the tests search for and count must pass
// this mask.
constexpr uint64_t kMask = D_ALWAYS | D_FULLDEBUG;

// The daemon with a capping record per node
// whose totals the test sets.
class CappingDaemon : public ResMgrDaemon {
public:
    // Timers are stopped here and not left to the base class, whose destructor runs only after the
    // members below are gone; a timer calling one of the overrides by then would use destroyed
    // data.
    ~CappingDaemon() override { stopTimers(); }
    bool EnergyCappingOn() override { return capping; }
    // Only notes the name, so a test can see which nodes would have been checked.
    void addNodePolicyChkList(const string& node) override { policy_checks.push_back(node.data()); }
    // Ignores the readings passed in and hands out the test's own record, for the one node named
    // in energy_node; any other node gets null. The record stays owned by this object.
    NodeEnergyData* updateNodeEnergy(string node, double, double, int) override {
        return node == string(energy_node.c_str()) ? &record : nullptr;
    }
    bool capping = false;
    std::vector<std::string> policy_checks;
    std::string energy_node;
    NodeEnergyData record{string("")};
};

// Each test gets a new daemon with its own listener and plays the nodes srpeer100 to srpeer139
// from matching loopback addresses. A test normally builds a report with report(), delivers it
// with send(), which returns once it has been applied, and then reads the machine record and the
// log.
class StartdReports : public testing::Test {
protected:
    void SetUp() override {
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmstartd-hosts-" + std::to_string(getpid()));
        {
            // The block closes the file, and so writes it out, before the variable points the
            // resolver at it. Node n gets address 127.0.0.n, for example srpeer125 is 127.0.0.125.
            std::ofstream h(hosts_);
            for (int n = 100; n < 140; ++n) h << "127.0.0." << n << " srpeer" << n << "\n";
            h << "127.0.0.99 srcm\n";
        }
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<CappingDaemon>();
        d_->registerCommands();
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
        group_ = new QvMachineGroup("srgroup");
        // The fixture's own reference keeps the group alive while machines join and leave it.
        // TearDown gives it back only after the daemon is gone.
        group_->get_ref("test");
    }
    void TearDown() override {
        d_.reset();
        group_->rel_ref("test");
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
        for (const auto& f : files_) std::filesystem::remove(f);
    }

    // The record of peer n, in the test's group unless told otherwise.
    ResMgrMachine* peer(int n, bool grouped = true) {
        auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name(n).c_str()));
        // Membership is recorded on both sides, in the machine and in the group. A machine that
        // already has a group is left alone, so repeated calls do not add it twice.
        if (grouped && m->get_machine_group() == nullptr) {
            m->assign_machine_group(group_);
            group_->addMember(m);
        }
        return m;
    }
    static std::string name(int n) { return "srpeer" + std::to_string(n); }

    // A report of peer n as the startd encodes it; words as the helper takes them.
    Bytes report(int n, std::vector<std::string> words) {
        // The number of files made so far is part of the name, so every report of a test gets its
        // own file, ending in 0, 1, 2 and so on; TearDown removes them all.
        const std::string out = (std::filesystem::temp_directory_path() /
                                 ("qv-rmstartd-" + std::to_string(getpid()) + "-" + std::to_string(files_.size())))
                                    .string();
        files_.push_back(out);
        // Put in front of the caller's words: the program to run comes first, then the output
        // file, the machine's name and its group.
        words.insert(words.begin(), {QV_STARTD_REPORT_BIN, "out=" + out, "name=" + name(n), "group=srgroup"});
        // Not an ASSERT, since those can only be used in functions that return void. If the helper
        // fails, the test is marked failed and goes on with whatever the file holds.
        EXPECT_EQ(qvtest::runProgram(words), 0);
        std::ifstream f(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    // Sends one 20 (or 27 without bytes) from peer n and waits until its
    // local transaction has run.
    void send(int n, const Bytes* bytes, int command = StartdInfoTransaction) {
        // Looked up without putting it in the group, so that the refusal of a machine with no
        // group can be tested through this same path.
        ResMgrMachine* m = peer(n, false);
        const std::string from = "127.0.0." + std::to_string(n);
        // The source address is what makes the connection come from peer n.
        auto conn = PeerConnection::tcp("127.0.0.1", port_, from.c_str(), 20);
        ASSERT_TRUE(conn);
        Outgoing o = Outgoing(command).from(QV_XactStartd).to(QV_XactResd);
        if (bytes != nullptr)
            o.put([bytes](QvStream& s) {
                // The datum only points at the caller's bytes and copies nothing; the const_cast
                // is needed because its pointer is not const, while encoding merely reads. The
                // bytes must therefore live until the send below is done.
                datum d;
                d.dsize = static_cast<int>(bytes->size());
                d.dptr = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes->data()));
                return s.route(&d) != 0;
            });
        ASSERT_TRUE(conn->send(o));
        // The inbound half queued the local transaction before the
        // connection's next request is read.
        ASSERT_TRUE(conn->send(Outgoing(QueryJobsCmd).from(QV_XactCommand).to(QV_XactResd)));
        ASSERT_TRUE(conn->readRecord());
        conn->endOfTransmission();
        // The probe goes to the same machine's queue behind the report's transaction, so when it
        // has run the report has been applied and the record can be checked.
        ASSERT_TRUE(runOnQueue(m, new Probe));
    }
    // Lets a test pass the result of report() directly: the temporary lives until the call has
    // returned.
    void send(int n, const Bytes& bytes) { send(n, &bytes); }

    // A peer playing the central manager, on the daemon's negotiator queue.
    void centralManager(Peer& cm) {
        const int port = cm.listenTcp("127.0.0.99");
        ASSERT_GT(port, 0);
        Machine* cmm = Machine::get_machine("srcm");
        cmm->setVersion(238);
        d_->setNegotiatorQueue(new MachineStreamQueue("negotiator", port, AfInet, MachineQueue::QV_TOL), cmm);
    }

    std::unique_ptr<CappingDaemon> d_;
    QvMachineGroup* group_ = nullptr;
    int port_ = 0;
    std::filesystem::path hosts_;
    std::vector<std::string> files_;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The woken forwarding tick runs on its own thread: wait for its line.
bool logged(LogCapture& log, const std::string& what) {
    // Polls up to 2000 times with 10 ms between, about 20 seconds, and reads the log without
    // consuming it. The last look decides the result after a timeout.
    for (int i = 0; i < 2000 && log.text().find(what) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.text().find(what) != std::string::npos;
}

TEST_F(StartdReports, FlagsEventsAndTheForwardingFlags) {
    ResMgrMachine* m = peer(100);
    LogCapture log(kMask);
    // Set beforehand so that the report has something to clear.
    d_->_can_update = 1;
    send(100, report(100, {"uptime=1700000000", "configtime=5"}));
    // The report clears can_update and wakes the forwarding, whose woken tick
    // only sets it again: nothing is forwarded before a quiet tick.
    ASSERT_TRUE(logged(log, "can_update flag is set to 1.\n")) << log.text();
    // Taking the text also starts the next round afresh, so the counts below cover one report
    // each.
    std::string first = log.take();
    EXPECT_TRUE(m->isSet(ResMgrMachine::STARTD_REPORTED));
    EXPECT_TRUE(m->isSet(ResMgrMachine::STARTD_UP));
    EXPECT_EQ(m->start_time_stamp, 1700000000);
    EXPECT_EQ(count(first, "Marking startd available in machine object for srpeer100\n"), 1u);
    EXPECT_EQ(count(first, "Send QVR_MACHINE_CONFIG_EVENT for machine srpeer100"), 1u);
    EXPECT_NE(first.find("need_update flag is set to 1.\n"), std::string::npos) << first;
    // A missing first line would give npos, the largest position there is, and fail this
    // comparison; the second line is known to be there from the wait above.
    EXPECT_LT(first.find("can_update flag is set to 0.\n"), first.find("can_update flag is set to 1.\n"));

    // The order of the rows matters. The first report stored configuration time 5, so sending 5
    // again is a plain update, and 6 then counts as a changed configuration.
    const struct {
        const char* configtime;
        const char* event;
    } cases[] = {{"5", "Send QVR_MACHINE_UPDATE_EVENT for machine srpeer100"},
                 {"6", "Send QVR_MACHINE_CONFIG_EVENT for machine srpeer100"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configtime);
        send(100, report(100, {"incremental=1", std::string("configtime=") + c.configtime}));
        ASSERT_TRUE(logged(log, "can_update flag is set to 1.\n")) << log.text();
        const std::string got = log.take();
        EXPECT_EQ(count(got, c.event), 1u) << got;
        // The startd is up already, so a further report does not mark it available again.
        EXPECT_EQ(count(got, "Marking startd available"), 0u);
        EXPECT_EQ(count(got, "can_update flag is set to 0.\n"), 1u) << got;
    }
}

TEST_F(StartdReports, DownAndPowerStates) {
    Peer cm;
    centralManager(cm);
    struct Case {
        const char* what;
        bool s3;
        PowerStates before;
        const char* state;
        bool restarted;  // the second report carries a new start time
        PowerStates after;
        // These three are what the record shows, which can differ from what was reported: a
        // suspended node that reports Down still shows Idle, and a node in error that reports Idle
        // shows Down until its start time changes.
        const char* startd_state;
        bool up;
        int sent;  // the 259's state, 0 for none
    } cases[] = {
        {"Down while suspended stays up", false, PowerAutoS3, "Down", false, PowerAutoS3, "Idle", true, 0},
        {"Down while working goes down", false, PowerWorking, "Down", false, PowerUnknown, "Down", false, 128},
        {"not S3 capable and working", false, PowerWorking, "Idle", false, PowerUnknown, "Idle", true, 128},
        {"S3 capable and unknown", true, PowerUnknown, "Idle", false, PowerWorking, "Idle", true, 1},
        {"S3 capable and working", true, PowerWorking, "Idle", false, PowerWorking, "Idle", true, 0},
        {"error, same start time", true, PowerError, "Idle", false, PowerError, "Down", false, 0},
        {"error, restarted", true, PowerError, "Idle", true, PowerWorking, "Idle", true, 1},
    };
    // Each case has a machine of its own, srpeer110 to srpeer116, so no state carries over from
    // one to the next.
    int n = 110;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResMgrMachine* m = peer(n);
        // Made available by a first report with S3 off.
        d_->_s3_support = false;
        send(n, report(n, {"uptime=1000"}));
        ASSERT_TRUE(m->isSet(ResMgrMachine::STARTD_UP));
        // The peer keeps what earlier cases sent it, so this case's message is recognised as one
        // more than this number.
        const size_t before = cm.received().size();
        // Set after the first report, because a report handled with S3 off can change the power
        // state itself, as the third case shows. The second report then meets exactly the state
        // the case asks for.
        m->PowerFlags(c.before);
        m->set_power_management_policy("all");
        d_->policy_checks.clear();
        d_->_s3_support = c.s3;
        LogCapture log(kMask);
        // The first report gave start time 1000. Sending 2000 makes the node look restarted, and
        // that alone separates the last two cases.
        send(n, report(n, {"incremental=1", std::string("state=") + c.state,
                           c.restarted ? "uptime=2000" : "uptime=1000"}));
        const std::string got = log.take();
        EXPECT_EQ(m->PowerFlags(), c.after);
        EXPECT_EQ(m->startd_state(), string(c.startd_state));
        EXPECT_EQ(m->isSet(ResMgrMachine::STARTD_UP), c.up);
        // A working S3-capable node under the policy "all" is checked.
        const bool checked = c.s3 && c.after == PowerWorking;
        EXPECT_EQ(d_->policy_checks.size(), checked ? 1u : 0u);
        if (!c.up) {
            EXPECT_EQ(count(got, "Startd on machine " + name(n) + " is down\n"), 1u) << got;
            // A node going down is announced neither as an update nor as a configuration change.
            EXPECT_EQ(count(got, "Send QVR_MACHINE_UPDATE_EVENT"), 0u);
            EXPECT_EQ(count(got, "Send QVR_MACHINE_CONFIG_EVENT"), 0u);
        }
        if (c.sent != 0) {
            // The message travels to the peer on its own, apart from the machine's local queue, so
            // it has to be waited for. The body holds a count of 1, the node's name and the state.
            ASSERT_TRUE(cm.waitForCount(before + 1, SendChgPowerStateRetCodeCmd));
            const Received r = cm.received().back();
            // The low part of the route is the command: 0x103 is 259.
            EXPECT_EQ(r.route, 0xC3000103u);
            BodyReader b = r.reader();
            EXPECT_EQ(b.readInt(), 1);
            EXPECT_EQ(b.readString(), name(n));
            EXPECT_EQ(b.readInt(), c.sent);
            EXPECT_TRUE(b.ok() && b.atEnd());
        }
        ++n;
    }
    d_->_s3_support = false;
}

TEST_F(StartdReports, ConsumableResources) {
    // The cluster is a process-wide pointer. It is replaced for this test and must be put back
    // before the test's own cluster is released at the end, or later tests would find a dangling
    // pointer.
    QvCluster* saved = QvConfig::this_cluster;
    auto* cluster = new QvCluster();
    cluster->get_ref("test");
    cluster->enforceResources(1);
    cluster->enforceResource("ConsumableMemory", 1);
    QvConfig::this_cluster = cluster;

    ResMgrMachine* m = peer(120);
    // Taking values from the startd is switched on for the machine and for ConsumableCpus, which
    // starts without a number. ConsumableMemory starts from a configured 512 instead.
    m->resourcesFromStartd(1);
    m->enforceResources(1);
    m->resourceList().add("ConsumableCpus")->setResourcesFromStartd(1);
    m->resourceList().add("ConsumableMemory", 512);
    m->admin_consumable_memory = 512;

    // The CPU resource takes the reported 8, and so does the administrator's figure beside it. The
    // memory resource goes from 512 to the reported 256.
    send(120, report(120, {"cpus=8", "real_memory=256"}));
    EXPECT_EQ(m->getResource("ConsumableCpus")->initial(), 8u);
    EXPECT_EQ(m->admin_consumable_cpu, 8);
    EXPECT_EQ(m->getResource("ConsumableMemory")->initial(), 256u);
    // A negative reading leaves the resource as it was.
    send(120, report(120, {"incremental=1", "real_memory=-1"}));
    EXPECT_EQ(m->getResource("ConsumableMemory")->initial(), 256u);

    QvConfig::this_cluster = saved;
    cluster->rel_ref("test");
}

TEST_F(StartdReports, InstancesAreSharedMovedAndLeftEmptyOnesLeave) {
    ResMgrMachine* a = peer(125);
    ResMgrMachine* b = peer(126);
    // The getter hands out a reference under the given tag, which is given back at once. The bare
    // pointer is good enough for comparing and for the size because the machine itself still holds
    // its instance.
    auto instanceOf = [](ResMgrMachine* m) {
        QvMachineGroupInstance* i = m->get_machine_group_instance("test");
        if (i != nullptr) i->rel_ref("test");
        return i;
    };
    // Both machines report level r1 and end up sharing one instance of size 2. The swap space,
    // reported by one of them only, does not keep them apart.
    send(125, report(125, {"level=r1", "swap=4096"}));
    send(126, report(126, {"level=r1"}));
    ASSERT_NE(instanceOf(a), nullptr);
    EXPECT_EQ(instanceOf(a), instanceOf(b));
    EXPECT_EQ(instanceOf(a)->size(), 2);
    EXPECT_EQ(group_->instanceCount(), 1);
    // The per-machine swap space stays with the machine.
    EXPECT_EQ(a->swap_space(), 4096);

    // A changed level moves just this machine: srpeer125 stays alone in the r1 instance and
    // srpeer126 gets a new one for r2, which makes two.
    send(126, report(126, {"incremental=1", "level=r2"}));
    EXPECT_NE(instanceOf(a), instanceOf(b));
    EXPECT_EQ(instanceOf(a)->size(), 1);
    EXPECT_EQ(group_->instanceCount(), 2);
    // The last member leaves for a similar instance: the empty one goes.
    send(125, report(125, {"incremental=1", "level=r2"}));
    EXPECT_EQ(instanceOf(a), instanceOf(b));
    EXPECT_EQ(instanceOf(a)->size(), 2);
    EXPECT_EQ(group_->instanceCount(), 1);
}

TEST_F(StartdReports, ShutdownMarksDownWithoutWakingOrClearingCanUpdate) {
    ResMgrMachine* m = peer(128);
    send(128, report(128, {}));
    ASSERT_TRUE(m->isSet(ResMgrMachine::STARTD_UP));
    // Both flags are preset to the opposite of what a wrong result would leave: need_update must
    // go from 0 to 1, and can_update must still be 1 afterwards.
    d_->_need_update = 0;
    d_->_can_update = 1;
    LogCapture log(kMask);
    // The shutdown command carries no body, hence the null pointer.
    send(128, nullptr, StartdShutdownCmd);
    const std::string got = log.take();
    EXPECT_FALSE(m->isSet(ResMgrMachine::STARTD_UP));
    EXPECT_EQ(m->startd_state(), string("Down"));
    EXPECT_EQ(m->startd_running(), 0);
    EXPECT_EQ(d_->_need_update, 1);
    EXPECT_EQ(d_->_can_update, 1);
    EXPECT_EQ(count(got, "Send QVR_MACHINE_DOWN_EVENT for machine srpeer128 to all registered processes.\n"), 1u);
    // The text stops before the value, so a line setting the flag to 0 or to 1 would be caught.
    EXPECT_EQ(count(got, "can_update flag is set"), 0u);
}

TEST_F(StartdReports, RefusedReportsApplyNothingAndAreCounted) {
    const struct {
        const char* what;
        bool grouped;
        size_t cut;  // bytes cut off the end of the report
        const char* line;
        // Whether the cpus=4 in the report must have left no trace. A report cut short fails only
        // after part of it has been decoded into the record, so there the value is not checked.
        bool machine_untouched;  // a machine decoded in part keeps what it read
    } cases[] = {
        {"no machine group", false, 0, "Machine srpeer130 has a NULL machine group.\n", true},
        {"machine cut short after its instance", true, 8, "Cannot receive update info from startd at srpeer131\n",
         false},
    };
    int n = 130;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResMgrMachine* m = peer(n, c.grouped);
        Bytes bytes = report(n, {"cpus=4"});
        ASSERT_GT(bytes.size(), c.cut);
        // A cut of 0 leaves the report whole, so the first case can be refused only because the
        // machine has no group.
        bytes.resize(bytes.size() - c.cut);
        // Read before sending, so the check is for exactly one more failed transaction whatever
        // the counter held.
        const long failed = m->transactionCounter().getData(FAILED_IN_TRANSACTIONS);
        LogCapture log(kMask);
        send(n, bytes);
        const std::string got = log.take();
        EXPECT_EQ(count(got, c.line), 1u) << got;
        // Each case uses a machine that has never reported before, so these flags can be set only
        // by the refused report itself.
        EXPECT_FALSE(m->isSet(ResMgrMachine::STARTD_REPORTED));
        EXPECT_FALSE(m->isSet(ResMgrMachine::STARTD_UP));
        if (c.machine_untouched) {
            EXPECT_EQ(m->cpus(), 0);
        }
        EXPECT_EQ(m->transactionCounter().getData(FAILED_IN_TRANSACTIONS), failed + 1);
        ++n;
    }
    // The daemon goes on serving.
    ResMgrMachine* ok = peer(133);
    // A good report from another machine shows that the refusals did not stop the daemon from
    // reading and applying reports.
    send(133, report(133, {}));
    EXPECT_TRUE(ok->isSet(ResMgrMachine::STARTD_UP));
}

TEST_F(StartdReports, SimulatorModeFillsTheWholeGroup) {
    ResMgrMachine* reporter = peer(135);
    ResMgrMachine* b = peer(136);
    ResMgrMachine* c = peer(137);
    // Set so that the check for 0 at the end proves something: simulator mode must clear it.
    b->set_schedd_runs_here(1);
    // The variable applies to the whole process, so it is set for this one report only. Removing
    // it right after send() is not too early, since send() returns when the report has been
    // applied.
    setenv("QV_SIMULATOR", "1", 1);
    send(135, report(135, {"cpus=16"}));
    unsetenv("QV_SIMULATOR");
    // Only srpeer135 sent anything; the other two get their 16 CPUs and their flags through
    // sharing its group.
    for (ResMgrMachine* m : {reporter, b, c}) {
        SCOPED_TRACE(m->name().data());
        EXPECT_TRUE(m->isSet(ResMgrMachine::STARTD_UP));
        EXPECT_TRUE(m->isSet(ResMgrMachine::ACTIVE));
        EXPECT_EQ(m->cpus(), 16);
        EXPECT_EQ(m->schedd_runs_here(), 0);
    }
}

TEST_F(StartdReports, ForwardedReportMovesTheMachineBetweenRegionListsOnce) {
    ResMgrMachine* m = peer(138);
    // The region managers stay out of the group; they matter here for their queues and their lists
    // of machines.
    ResMgrMachine* r1 = peer(101, false);
    ResMgrMachine* r2 = peer(102, false);
    send(138, report(138, {}));
    // A region manager's 228 decodes machines on its own thread: the hook
    // sees that transaction as the thread's current one.
    auto forwardFrom = [&](ResMgrMachine* r) {
        // The probe runs on the region manager's queue with the forwarding command as its type,
        // and calls verify_content() on the machine from there. That is how the machine learns
        // which region manager it was forwarded by.
        ASSERT_TRUE(runOnQueue(r, new Probe(ForwardStartdInfoTransaction, [m] { m->verify_content(); })));
    };
    LogCapture log(kMask);
    // The machine goes to the first list, moves to the second, and the repeat changes nothing. So
    // srpeer102 holds it once, srpeer101 no longer does, and the move to srpeer102 is logged a
    // single time.
    forwardFrom(r1);
    forwardFrom(r2);
    forwardFrom(r2);
    const std::string got = log.take();
    EXPECT_EQ(m->my_region_manager, r2);
    EXPECT_EQ(r1->machine_list_of_this_region.count(), 0);
    EXPECT_EQ(r2->machine_list_of_this_region.count(), 1);
    EXPECT_EQ(count(got, "Machine srpeer138 is now under region manager srpeer102.\n"), 1u) << got;
    // Removing a machine that is not in a list changes nothing.
    r1->remove_from_machine_list_of_this_region(m);
    EXPECT_EQ(r2->machine_list_of_this_region.count(), 1);
    EXPECT_TRUE(m->isSet(ResMgrMachine::ACTIVE));
}

TEST_F(StartdReports, AdapterListReplacesTheRecordsAdapters) {
    ResMgrMachine* m = peer(104);
    Bytes bytes;
    {
        // Stands in for the sender's record and is separate from the daemon's record m, so an
        // adapter found in m afterwards can only have come through the message.
        QvMachine sent(name(104).c_str());
        auto* a = new QvAdapter("en0");
        a->setInterfaceName("en0-if");
        a->setNetworkType("ethernet");
        a->setInterfaceAddress("127.0.0.104");
        sent.addAdapter(a);
        datum d;
        {
            // The record is ended, and the stream destroyed, before the datum's bytes are copied
            // below.
            QvStream out(&d, XDR_ENCODE);
            Element* e = &sent;
            ASSERT_TRUE(out.route(e));
            out.endofrecord(TRUE);
        }
        bytes.assign(d.dptr, d.dptr + d.dsize);
        // The encoder's buffer is not released by the datum, so it is freed here once the bytes
        // have been copied.
        std::free(d.dptr);
    }
    LogCapture log(kMask);
    send(104, &bytes, SendAllAdapters);
    const std::string got = log.take();
    // A null cursor starts at the first adapter. The later call for the next one must return null,
    // so the list holds en0 and nothing else.
    QvAdapterList::cursor_t c = nullptr;
    QvAdapter* a = m->getFirstAdapter(c);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->adapterName(), string("en0"));
    EXPECT_EQ(a->interfaceAddress(AfInet), string("127.0.0.104"));
    EXPECT_EQ(m->getNextAdapter(c), nullptr);
    EXPECT_EQ(count(got, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine srpeer104 to all registered processes.\n"),
              1u)
        << got;
}

TEST_F(StartdReports, CappingTakesEachKindsAccumulatedTotal) {
    ResMgrMachine* m = peer(139);
    d_->capping = true;
    // The override returns the record for this name only; with any other name the report would get
    // a null record and no totals.
    d_->energy_node = name(139);
    // The plain figure and the two accumulated ones all differ, so taking the wrong one, or
    // swapping AC and DC, shows up as a wrong number.
    d_->record._energy.ac_eng = 5.0;
    d_->record._energy.ac_eng_accu = 700.0;
    d_->record._energy.dc_eng_accu = 300.0;
    send(139, report(139, {}));
    d_->capping = false;
    EXPECT_EQ(m->ac_energy_accu(), 700.0);
    EXPECT_EQ(m->dc_energy_accu(), 300.0);
    // The change bits must be set along with the values.
    EXPECT_TRUE(m->changeBitIsSet(QV_VarMachineACEnergyAccu));
    EXPECT_TRUE(m->changeBitIsSet(QV_VarMachineDCEnergyAccu));
}

TEST_F(StartdReports, PowerStatesToTheSchedd) {
    Peer cm;
    centralManager(cm);
    // The two vectors run in parallel: srpeer105 has code 0 and srpeer106 has code 8.
    Vector<string> woken(0, 5);
    woken.insert("srpeer105");
    woken.insert("srpeer106");
    Vector<int> codes(0, 5);
    codes.insert(0);
    codes.insert(8);
    // A step id sends it to the schedd whose step asked, the id first.
    d_->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(woken, codes, string("srpeer105.7.0")));
    ASSERT_TRUE(cm.waitForCount(1, SendChgPowerStateRetCodeCmd));
    const Received r = cm.received().back();
    // Same command as the message without a step id, 0x103 or 259, but a different upper part,
    // because this one is routed to the schedd.
    EXPECT_EQ(r.route, 0xC2000103u);
    BodyReader b = r.reader();
    EXPECT_EQ(b.readString(), "srpeer105.7.0");
    // This one count covers both lists: two names follow, then two codes with no count of their
    // own.
    EXPECT_EQ(b.readInt(), 2);
    EXPECT_EQ(b.readString(), "srpeer105");
    EXPECT_EQ(b.readString(), "srpeer106");
    EXPECT_EQ(b.readInt(), 0);
    EXPECT_EQ(b.readInt(), 8);
    EXPECT_TRUE(b.ok() && b.atEnd());
}

// S3 needs the support on and a compute node: a startd, no schedd, and no
// central, resource or region manager role.
TEST(S3Capable, OnlyComputeNodesOutsideTheCentralRoles) {
    ResMgrDaemon d;
    QvCluster* saved = QvConfig::this_cluster;
    auto* cluster = new QvCluster();
    cluster->get_ref("test");
    CentralRoles roles;
    // Two of the lists name an alternate as well, and the cases ask about the second entry, so
    // checking only the first name of a list would not pass.
    roles.cm_list = {"s3cm", "s3cm2"};
    roles.resd_list = {"s3resd"};
    cluster->set_roles(roles);
    auto* region = new QvRegion("s3region");
    Vector<string> mgrs(0, 5);
    mgrs.insert("s3regmgr");
    mgrs.insert("s3regalt");
    region->set_region_mgr_list(mgrs);
    cluster->addRegion(region);
    // The roles and regions are read from this process-wide pointer, so it is set before the first
    // question and put back before the cluster is released.
    QvConfig::this_cluster = cluster;

    // The first row meets every condition, and each later one breaks a single condition: support
    // off, a schedd on the node, no startd, or one of the three manager roles.
    const struct {
        const char* node;
        bool support, startd, schedd, capable;
    } cases[] = {
        {"s3node", true, true, false, true},    {"s3node", false, true, false, false},
        {"s3sched", true, true, true, false},   {"s3nostartd", true, false, false, false},
        {"s3cm2", true, true, false, false},    {"s3resd", true, true, false, false},
        {"s3regalt", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + (c.support ? "" : " (support off)"));
        QvMachine* m = QvMachine::get_machine(c.node);
        // Written to the shared record before both calls, so the lookup by name below finds the
        // same values as the pointer passed in.
        m->set_startd_runs_here(c.startd ? 1 : 0);
        m->set_schedd_runs_here(c.schedd ? 1 : 0);
        d._s3_support = c.support;
        EXPECT_EQ(d.S3Capable(c.node, m), c.capable);
        // Without the record at hand it is looked up by name.
        EXPECT_EQ(d.S3Capable(c.node, nullptr), c.capable);
    }
    QvConfig::this_cluster = saved;
    cluster->rel_ref("test");
}

}  // namespace
