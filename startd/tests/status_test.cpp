// A step's status: the startd-side reaction to each state, the way each
// status goes (up the tree, straight to the schedd, held or nowhere), 63 to
// a peer playing the schedd (golden bytes at both sides of the peer-version
// gate and of step version 220, each acknowledgement, the retries), 63 and
// 117 from the starter, and the items of the two status bases over a
// socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "job/DispatchUsage.h"
#include "job/HierarchicalCommunique.h"
#include "job/StatusFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/HierarchicalInboundTransaction.h"
#include "startd/HierarchicalOutboundTransaction.h"
#include "startd/SendStatusOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StatusUpdateInboundTransaction.h"
#include "startd/UserTasksTerminatedInboundTransaction.h"
#include "startd/tests/StatusStep.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

namespace {

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The condition is tested before the clock, so one that already holds returns at once, and it is
// tested at least once even with a limit of zero. The steady clock keeps a change of the system
// time from cutting the wait short or stretching it.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// These names are resolved through the hosts file that SetUp writes, which gives them loopback
// addresses. The schedd's address here must stay the one in that file, or the peer listens where
// nobody connects.
constexpr const char* Local = "node80";
constexpr const char* Schedd = "schedd81";
constexpr const char* ScheddAddress = "127.0.0.81";

// Gives a test a Startd, a temporary directory and a known schedd address. Much of what SetUp
// changes belongs to the process and not to the fixture, such as ports, retry times, the local
// name and machine versions, so it has to be set again or put back for the next test.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        char tmpl[] = "/tmp/qv-status-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The status file of a step that has ended is looked for in this directory by the retry
        // test.
        fs::create_directories(root + "/terminated");
        std::ofstream(root + "/hosts") << "127.0.0.80 node80\n127.0.0.81 schedd81\n127.0.0.82 child82\n"
                                          "127.0.0.83 child83\n127.0.0.84 top84\n";
        // The stream above was a temporary, so the hosts file is complete and closed before the
        // variable points to it.
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        HostResolver::setLocalName(Local);
        d.execute_dir.setExecuteDir(string(root.c_str()));
        // Waits of the execute directory are replaced by nothing, so they cost the tests no time.
        d.execute_dir.sleep_ms = [](int) {};
        // The retry times are shared by the process. They are saved here and restored in TearDown;
        // the short values of 5 and 20 ms let a failed send be repeated many times within the
        // limit of waitFor.
        saved_base = MachineQueue::retry_base_ms.load();
        saved_max = MachineQueue::retry_max_ms.load();
        MachineQueue::retry_base_ms = 5;
        MachineQueue::retry_max_ms = 20;
        // Version 238 lies above both gates the tests use, 232 for the peer and 220 for the step.
        // Tests that change a version rely on this reset for those that follow.
        QvMachine::get_machine(Local)->setVersion(238);
        QvMachine::get_machine(Schedd)->setVersion(238);
    }
    void TearDown() override {
        QvMachine::schedd_status_port = -1;
        QvMachine::schedd_stream_port = -1;
        MachineQueue::retry_base_ms = saved_base;
        MachineQueue::retry_max_ms = saved_max;
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        fs::remove_all(root);
    }
    // The schedd's status port, served by peer p.
    // The schedd machine's status queue keeps the port it was made with,
    // so every peer of the process listens on the same one.
    static int scheddPort() {
        // The initializer runs once in the process. A probe peer listens without naming a port,
        // its number is kept, and the probe stops so that later peers can listen there. A test
        // that wants the schedd to be down uses the number without starting a peer.
        static int port = [] {
            Peer probe;
            int n = probe.listenTcp(ScheddAddress);
            probe.stop();
            return n;
        }();
        return port;
    }
    // Returns the result of the listen, so callers check for a value above 0 before they send
    // anything. The peer must be listening before the status goes out, unless the failure is what
    // is being tested.
    int scheddOn(Peer& p) {
        int n = p.listenTcp(ScheddAddress, scheddPort());
        QvMachine::schedd_status_port = n;
        return n;
    }
    // Waits until only the caller's reference on h's job is left (the
    // transactions and threads that held the step are gone).
    static bool settled(HeldStatusStep& h) {
        // A step entered in the starter table has one more reference, so tests that add an entry
        // must see it removed before this can hold.
        return waitFor([&] { return h.job->display_ref() == 1; });
    }

    Startd d{1};
    std::string root;
    int saved_base = 0, saved_max = 0;
};

// ---- the startd-side reaction

TEST_F(StatusTest, HandleStateChangeTable) {
    // A row sets up a step, applies one state, and names what must follow: the startd-side job
    // state, the number of runs counted, the calls made in order, and whether the prestarter event
    // is posted. run_count_before drives the step through RUNNING that many times first.
    // STATE_SOME_RUNNING moves the job state to running without counting a run.
    struct Case {
        Status::state_code state;
        Step::parallel_mode mode;
        int needs_stop, pending_preempt, run_count_before, ckpt_interval;
        int want_state;  // 0: unchanged (IDLE)
        int want_runs;
        Calls want_calls;
        bool posts_prestarters;
    } cases[] = {
        {Status::STATE_READY, Step::PARALLEL, 1, 0, 0, 0, 0, 0, {"stopStepProcesses", "ignoreWallClock"}, false},
        {Status::STATE_READY, Step::SERIAL, 1, 0, 0, 0, 0, 0, {}, false},
        {Status::STATE_READY, Step::SERIAL, 0, 1, 0, 0, 0, 0, {"preempt"}, false},
        {Status::STATE_SOME_RUNNING, Step::SERIAL, 0, 0, 0, 0, StartdStep::STARTD_JOB_RUNNING, 0,
         {"startCkptInterval"}, false},
        {Status::STATE_RUNNING, Step::SERIAL, 1, 0, 0, 0, StartdStep::STARTD_JOB_RUNNING, 1,
         {"startCkptInterval", "stopStepProcesses"}, false},
        {Status::STATE_RUNNING, Step::SERIAL, 1, 0, 1, 0, StartdStep::STARTD_JOB_RUNNING, 2, {"startCkptInterval"},
         false},
        {Status::STATE_RUNNING, Step::PARALLEL, 1, 0, 0, 30, StartdStep::STARTD_JOB_RUNNING, 1, {}, false},
        {Status::STATE_COMPLETED, Step::SERIAL, 0, 0, 0, 0, StartdStep::STARTD_JOB_COMPLETED, 0, {}, false},
        {Status::STATE_REJECTED, Step::SERIAL, 0, 0, 0, 0, StartdStep::STARTD_JOB_KILLED, 0, {}, false},
        {Status::STATE_REMOVED, Step::SERIAL, 0, 0, 0, 0, StartdStep::STARTD_JOB_KILLED, 0, {}, false},
        {Status::STATE_VACATED, Step::SERIAL, 0, 0, 0, 0, StartdStep::STARTD_JOB_VACATED, 0, {}, false},
        {Status::STATE_PREEMPTED, Step::SERIAL, 0, 0, 0, 0, 0, 0, {}, true},
        {Status::STATE_SUSPENDED, Step::SERIAL, 1, 1, 0, 0, 0, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Status::stateName(c.state)) + " mode " + std::to_string(c.mode));
        // A new step per row, so run counts and flags do not carry over from one row to the next.
        HeldStatusStep h("s.1.0", Local, Schedd);
        StatusStep& s = *h.step;
        s.mode(c.mode);
        s.needsToBeStopped(c.needs_stop);
        s.pendingPreempt(c.pending_preempt);
        s.ckptInterval(c.ckpt_interval);
        for (int i = 0; i < c.run_count_before; ++i) s.handle_state_change(Status::STATE_RUNNING);
        // Reading the calls also empties the list. In the row with one earlier run, that run
        // already recorded startCkptInterval and stopStepProcesses; without this line they would
        // be mixed with the single startCkptInterval expected from the second run.
        s.calls();
        // The event belongs to the daemon, which is shared by the rows. Left posted by the
        // PREEMPTED row, it would make the SUSPENDED row after it fail.
        d.Starters.prestartersEvent().reset(0);
        s.handle_state_change(c.state);
        EXPECT_EQ(s.calls(), c.want_calls);
        EXPECT_EQ(s.startdJobState(), c.want_state == 0 ? StartdStep::STARTD_JOB_IDLE : c.want_state);
        EXPECT_EQ(s.runCount(), c.want_runs);
        // Acting on a pending preemption also clears it, so a second READY would not preempt
        // again.
        if (c.pending_preempt == 1 && c.state == Status::STATE_READY) {
            EXPECT_EQ(s.pendingPreempt(), 0);
        }
        EXPECT_EQ(d.Starters.prestartersEvent().is_posted() != 0, c.posts_prestarters);
    }
}

// The step has two tasks and four starters are counted as in use. Going from RUNNING to PREEMPTED
// gives back two, 4 - 2 = 2, and going from PREEMPTED to RUNNING claims them again, 2 + 2 = 4.
TEST_F(StatusTest, ReceiveStatusGivesBackAndClaimsPreemptedSlots) {
    HeldStatusStep h("s.2.0", Local, Schedd);
    StatusStep& s = *h.step;
    // With real_always off, a status that would go straight to the schedd is recorded as the call
    // "always", so no peer is needed.
    s.real_always = false;
    s.taskcount(2);
    d.Starters.slots().startersInUse(4);
    // The previous state comes first and the new one second. The slot count depends on the pair,
    // not on the new state alone.
    h.states(Status::STATE_RUNNING, Status::STATE_PREEMPTED);
    s.receive_status();
    EXPECT_EQ(d.Starters.slots().startersInUse(), 2);
    h.states(Status::STATE_PREEMPTED, Status::STATE_RUNNING);
    s.receive_status();
    EXPECT_EQ(d.Starters.slots().startersInUse(), 4);
    // Processed before the startd-side change.
    EXPECT_EQ(s.startdJobState(), StartdStep::STARTD_JOB_RUNNING);
}

// ---- the way each status goes

struct WayCase {
    // setup shapes a fresh step and ends by setting its two states. want lists the calls in order,
    // where "always" stands for sending straight to the schedd and updateHierarchicalStatus for
    // sending up the tree.
    const char* name;
    std::function<void(HeldStatusStep&)> setup;
    Calls want;
    const char* message;  // logged under D_ALWAYS or 0x100000; null: none of the step-8 lines
};

TEST_F(StatusTest, ProcessStatusTable) {
    using S = Status;
    // Makes the step part of a tree. Level 0 is the top node, and children is the count the rules
    // look at. A row that does not use this has a step without a parent, which goes straight to
    // the schedd.
    auto tree = [](HeldStatusStep& h, int level, int children) {
        h.step->parentNode(string("parent80"));
        h.step->level(level);
        h.step->children(children);
    };
    const WayCase cases[] = {
        {"orphaned", [](HeldStatusStep& h) { h.step->orphanedJobStep(true); h.states(S::STATE_READY, S::STATE_RUNNING); },
         {}, "Job step s.3.0 is orphaned. It's status will not be transmitted.\n"},
        {"orphaned terminated",
         [](HeldStatusStep& h) { h.step->orphanedJobStep(true); h.states(S::STATE_RUNNING, S::STATE_COMPLETED); },
         {"cleanup_dir"}, "Terminated orphaned job step s.3.0 is removed from this node.\n"},
        {"arrival, tables loading, rejected",
         [](HeldStatusStep& h) { h.step->arrivalNode(true); h.step->tables_loaded = 0; h.states(S::STATE_PENDING, S::STATE_REJECTED); },
         {"sendMigrateFailed"}, nullptr},
        {"arrival, tables loading, ready",
         [](HeldStatusStep& h) {
             // While tables load, an arrival node reports READY through sendMigrateReady and only
             // because okToSendMigrateReady is set. The next row has RUNNING in the same position,
             // and that is held back with no call at all.
             h.step->arrivalNode(true);
             h.step->tables_loaded = 0;
             h.step->okToSendMigrateReady(true);
             h.states(S::STATE_PENDING, S::STATE_READY);
         },
         {"sendMigrateReady"}, nullptr},
        {"arrival, tables loading, running",
         [](HeldStatusStep& h) { h.step->arrivalNode(true); h.step->tables_loaded = 0; h.states(S::STATE_READY, S::STATE_RUNNING); },
         {}, nullptr},
        {"arrival, tables loaded, after its 253",
         [](HeldStatusStep& h) {
             // Once the 253 has come and the tables are loaded, the arrival node sends like an
             // ordinary step.
             h.step->arrivalNode(true);
             h.step->migrateReadyCame(true);
             h.states(S::STATE_READY, S::STATE_RUNNING);
         },
         {"always"}, nullptr},
        // Without network tables every table is loaded: the 253 holds the gate.
        {"arrival without tables, before its 253, ready",
         [](HeldStatusStep& h) {
             // Here tables_loaded is left at its default, so what still holds back the ordinary
             // way is the missing 253.
             h.step->arrivalNode(true);
             h.step->okToSendMigrateReady(true);
             h.states(S::STATE_PENDING, S::STATE_READY);
         },
         {"sendMigrateReady"}, nullptr},
        {"arrival without tables, before its 253, running",
         [](HeldStatusStep& h) { h.step->arrivalNode(true); h.states(S::STATE_READY, S::STATE_RUNNING); }, {}, nullptr},
        {"departure, running then ready",
         [](HeldStatusStep& h) { h.step->departureNode(true); h.states(S::STATE_RUNNING, S::STATE_READY); },
         {"queueCompleteJob"}, "Received STATE_READY from departure node for job s.3.0. Sending complete job command to starter\n"},
        {"departure, completed",
         [](HeldStatusStep& h) { h.step->departureNode(true); h.states(S::STATE_RUNNING, S::STATE_COMPLETED); },
         {"always"}, "Received STATE_COMPLETED from departure node for job s.3.0. Sending complete status to schedd\n"},
        {"running then ready", [](HeldStatusStep& h) { h.states(S::STATE_RUNNING, S::STATE_READY); }, {},
         "JOB_STATUS: Job s.3.0 had status->old_state = RUNNING so not sending to schedd at schedd81.\n"},
        {"running then ready, asked hierarchically",
         [&](HeldStatusStep& h) { tree(h, 1, 0); h.step->sendStatusHier(1); h.states(S::STATE_RUNNING, S::STATE_READY); },
         {"updateHierarchicalStatus"}, "A specific request is made to send status hierarchically. The local Status::STATE_READY will be sent using Hierarchical Communication.\n"},
        {"ready held while the tables load",
         [](HeldStatusStep& h) { h.step->network_usages = 1; h.step->tables_loaded = 0; h.states(S::STATE_PENDING, S::STATE_READY); },
         {}, "Local starter reported READY.\n"},
        {"no parent", [](HeldStatusStep& h) { h.states(S::STATE_PENDING, S::STATE_READY); }, {"always"}, nullptr},
        {"top node without children", [&](HeldStatusStep& h) { tree(h, 0, 0); h.states(S::STATE_PENDING, S::STATE_READY); },
         {"always"}, nullptr},
        {"rule 2: from pending", [&](HeldStatusStep& h) { tree(h, 1, 0); h.states(S::STATE_PENDING, S::STATE_READY); },
         {"updateHierarchicalStatus"}, "There is no expected state and the previous state was PENDING. The local Status::STATE_READY will be sent using Hierarchical Communication.\n"},
        {"rule 2 skipped when rebuilt",
         [&](HeldStatusStep& h) { tree(h, 1, 0); h.step->addFlag(StartdStep::STEP_FLAG_FROM_TERMINATED_DIR); h.states(S::STATE_PENDING, S::STATE_READY); },
         {"always"}, nullptr},
        {"rule 3: from ready, tables loading",
         [&](HeldStatusStep& h) { tree(h, 1, 0); h.step->tables_loaded = 0; h.states(S::STATE_READY, S::STATE_RUNNING); },
         {"updateHierarchicalStatus"}, "There is no expected state and the previous state was READY. The local Status::STATE_RUNNING will be sent using Hierarchical Communication.\n"},
        {"rule 4: running", [&](HeldStatusStep& h) { tree(h, 1, 0); h.states(S::STATE_READY, S::STATE_RUNNING); },
         {"updateHierarchicalStatus"}, "There is no expected state and the new state is RUNNING. The local Status::STATE_RUNNING will be sent using Hierarchical Communication.\n"},
        {"rule 5: reconstructed",
         [&](HeldStatusStep& h) { tree(h, 1, 0); h.step->addFlag(StartdStep::STEP_FLAG_HIC_RECONSTRUCT); h.states(S::STATE_RUNNING, S::STATE_COMPLETED); },
         {"updateHierarchicalStatus"}, "A request was received for a reconstructed terminated step state. The local Status::STATE_COMPLETED will be sent using Hierarchical Communication.\n"},
        {"rule 6: expected, with detailed accounting",
         [&](HeldStatusStep& h) {
             // The new state equals the expected one and detailed accounting is on, so the
             // accounting goes up the tree first and the status after it. The order in want is
             // checked.
             tree(h, 1, 0);
             h.step->expectedState(S::STATE_COMPLETED);
             h.step->setAcctingBits(Step::ACCTING_DETAIL);
             h.states(S::STATE_RUNNING, S::STATE_COMPLETED);
         },
         {"updateHierarchicalAcct", "updateHierarchicalStatus"}, "The new state matches the expected state. The local Status::STATE_COMPLETED will be sent using Hierarchical Communication.\n"},
        {"rule 7: terminated, another state expected",
         [&](HeldStatusStep& h) { tree(h, 1, 0); h.step->expectedState(S::STATE_VACATED); h.states(S::STATE_RUNNING, S::STATE_COMPLETED); },
         {"updateHierarchicalStatus"}, "The new terminated state does not match the expected state, VACATED. The local Status::STATE_COMPLETED will be sent using Hierarchical Communication.\n"},
        {"rule 8: master node of a batch job",
         [&](HeldStatusStep& h) { tree(h, 0, 1); h.step->hstate(S::STATE_RUNNING); h.states(S::STATE_RUNNING, S::STATE_COMPLETED); },
         {"always"}, "This is the master node for a batch parallel job. The local Status::STATE_COMPLETED will be sent using NON-hierarchical Communication.\n"},
        {"rule 8: interactive top node",
         [&](HeldStatusStep& h) {
             // The same position and states as the batch row above, but the interactive step type
             // changes the way: a collected hierarchical state then sends the status up the tree
             // and not straight to the schedd.
             tree(h, 0, 1);
             h.job->stepType(Job::INTERACTIVE);
             h.step->hstate(S::STATE_RUNNING);
             h.states(S::STATE_RUNNING, S::STATE_COMPLETED);
         },
         {"updateHierarchicalStatus"}, "Hierarchical status has already been collected for a child. The local Status::STATE_COMPLETED will be sent using Hierarchical Communication.\n"},
        {"rule 9: otherwise straight", [&](HeldStatusStep& h) { tree(h, 1, 0); h.states(S::STATE_RUNNING, S::STATE_SUSPENDED); },
         {"always"}, nullptr},
    };
    // The order of the rules counts. From PENDING to READY at level 1 rule 2 decides, and the same
    // step flagged as rebuilt from the terminated directory skips that rule and goes straight.
    for (const WayCase& c : cases) {
        SCOPED_TRACE(c.name);
        HeldStatusStep h("s.3.0", Local, Schedd);
        h.step->real_always = false;
        c.setup(h);
        // The capture starts after setup, so the text holds what processStatus logged and nothing
        // from preparing the step.
        LogCapture cap(D_ALWAYS | D_DAEMON | 0x200);
        h.step->processStatus();
        EXPECT_EQ(h.step->calls(), c.want);
        const std::string text = cap.take();
        if (c.message != nullptr) {
            EXPECT_TRUE(has(text, c.message)) << text;
        } else {
            // Rows without a message do not demand an empty log. They demand that no line
            // announcing a way of sending was written.
            EXPECT_FALSE(has(text, "Communication.\n")) << text;
        }
    }
}

// READY arrives while the tables are still loading, so it is remembered in canSendReady and
// nothing is sent. When the tables are loaded, the first processReadyStatus sends it and the
// second finds nothing left to send, so "always" appears once.
TEST_F(StatusTest, ReadyHeldWhileTablesLoadIsSentOnce) {
    HeldStatusStep h("s.4.0", Local, Schedd);
    StatusStep& s = *h.step;
    s.real_always = false;
    s.network_usages = 1;
    s.tables_loaded = 0;
    h.states(Status::STATE_PENDING, Status::STATE_READY);
    s.processStatus();
    EXPECT_EQ(s.canSendReady(), 1);
    EXPECT_EQ(s.calls(), Calls{});
    s.tables_loaded = 1;
    LogCapture cap(D_DAEMON);
    s.processReadyStatus(0);
    s.processReadyStatus(0);
    EXPECT_EQ(s.calls(), Calls{"always"});
    EXPECT_TRUE(has(cap.take(), "Local starter previously reported READY.\n"));
}

// ---- 63 to the schedd

// The parts of a 63 that the peer took apart.
struct Sent63 {
    // The -1000 defaults are values the tests never send, so a field that was not read cannot pass
    // for one that was.
    std::string step_id;
    int dispatch = 0;
    int oldest = -1000, acct = -1000;
    Status status;
};

// The fields have no names on the wire, so the two flags must match the versions in use. versioned
// adds the oldest version and the accounting flag, for peers above 232. tagged reads the status as
// a typed element, for steps below 220, and otherwise the fast-path form is read. A wrong flag
// shifts everything after it.
bool decode63(const Received& r, bool versioned, bool tagged, Sent63& out) {
    BodyReader b = r.reader();
    out.step_id = b.readString();
    out.dispatch = b.readInt();
    if (versioned) {
        out.oldest = b.readInt();
        out.acct = b.readInt();
    }
    Status* into = &out.status;
    // Decoding is given a pointer to the status in out, so that object is filled in place. The
    // final ok() also covers the plain reads above, whose results are not tested one by one.
    return b.read([&](QvStream& s) {
        if (!tagged) return out.status.routeFastPath(s) != 0;
        Element* e = into;
        return Element::route_decode(s, e) != 0;
    }) && b.ok();
}

// Writes 32 bytes to a line, and one more newline at the end in any case. A body of 64 bytes
// therefore ends with an empty line, and the golden files have to match that too.
std::string hex(const std::vector<unsigned char>& v) {
    std::ostringstream o;
    for (size_t i = 0; i < v.size(); ++i) {
        char b[4];
        snprintf(b, sizeof b, "%02x", v[i]);
        o << b << ((i % 32 == 31) ? "\n" : "");
    }
    o << "\n";
    return o.str();
}

std::string goldenPath(const std::string& name) { return std::string(QV_STARTD_GOLDEN_DIR) + "/" + name; }

// The rows place the peer at 232 and 233 and the step at 219 and 220, so a gate moved by one
// changes the bytes of some row. Whatever goes into the message is fixed here, because the whole
// body is compared and not just the decoded fields.
TEST_F(StatusTest, GoldenBytesAtBothGates) {
    struct Case {
        const char* file;
        int peer_version, step_version;
        Status::state_code state;
        int accting;
        bool second_record;
    } cases[] = {
        {"status63_peer232_step219_running.hex", 232, 219, Status::STATE_RUNNING, 0, true},
        {"status63_peer233_step219_running.hex", 233, 219, Status::STATE_RUNNING, 1, true},
        {"status63_peer232_step220_completed_acct.hex", 232, 220, Status::STATE_COMPLETED, 1, false},
        {"status63_peer233_step220_completed_acct.hex", 233, 220, Status::STATE_COMPLETED, 2, false},
        {"status63_peer233_step220_running_acct.hex", 233, 220, Status::STATE_RUNNING, 1, false},
        {"status63_peer233_step220_completed_noacct.hex", 233, 220, Status::STATE_COMPLETED, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Peer schedd;
        // The handler runs beside the test, so the value is atomic. -1 means it has not looked
        // yet, -2 that no second record came, and any other value is the number of bytes left in
        // that record.
        std::atomic<int> second{-1};
        schedd.on(JobStatusCmd, [&](Exchange& x) {
            // In the rows that expect a second record, the peer takes it before it answers. The
            // acknowledgement must not be awaited by the sender until that record is out.
            if (c.second_record) {
                auto r = x.nextRecord();
                second = r ? static_cast<int>(r->left()) : -2;
            }
            x.answer(1);
        });
        ASSERT_GT(scheddOn(schedd), 0);
        QvMachine::get_machine(Schedd)->setVersion(c.peer_version);
        // The step's version comes from its machine, so it is set before the step is made. The
        // message must carry the same number as its oldest version.
        QvMachine::get_machine(Local)->setVersion(c.step_version);
        HeldStatusStep h("golden.7.0", Local, Schedd);
        h.step->setAcctingBits(c.accting);
        // The usages have fixed values, since they are part of the compared bytes when a
        // terminated step has accounting.
        h.step->stepUsageCumulative().usage().ru_utime = {12, 345};
        h.step->starterUsageCumulative().usage().ru_stime = {6, 789};
        h.states(Status::STATE_READY, c.state);
        h.st().exitStatus(3);
        h.st().setMessage(Status::MSG_INFO, string("a message"));
        h.step->processStatusAlways();
        auto got = schedd.next(JobStatusCmd);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->route, 0x4200003Fu);
        Sent63 sent;
        ASSERT_TRUE(decode63(*got, c.peer_version > 232, c.step_version < 220, sent));
        EXPECT_EQ(sent.step_id, "golden.7.0");
        EXPECT_EQ(sent.dispatch, 1700000000);
        if (c.peer_version > 232) {
            EXPECT_EQ(sent.oldest, c.step_version);
            // The bits themselves do not travel: both 1 and 2 arrive as a plain 1.
            EXPECT_EQ(sent.acct, c.accting != 0 ? 1 : 0);
        }
        EXPECT_EQ(sent.status.state(), c.state);
        if (c.second_record) {
            // The second record has to be there and be empty. It is awaited because the handler
            // may not have stored its size when the test gets here.
            EXPECT_TRUE(waitFor([&] { return second.load() == 0; }));
        }
        const std::string bytes = hex(got->body);
        const std::string path = goldenPath(c.file);
        // With the variable set, the file is written first and then read back, so such a run
        // passes the comparison by itself. The new bytes must be checked by eye before they are
        // kept.
        if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << bytes;
        std::ifstream in(path);
        std::stringstream want;
        // A golden file that is missing reads as an empty string and fails the comparison.
        want << in.rdbuf();
        EXPECT_EQ(bytes, want.str());
        // The step must be free of transactions before the row ends, because the next row changes
        // the versions and listens on the same port.
        EXPECT_TRUE(settled(h));
    }
}

TEST_F(StatusTest, UsagesFollowOnlyATerminatedStepWithAccounting) {
    // At version 220 and above: the two usages, then one end of record.
    Peer schedd;
    schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(1); });
    ASSERT_GT(scheddOn(schedd), 0);
    HeldStatusStep h("usage.1.0", Local, Schedd);
    h.step->setAcctingBits(Step::ACCTING_ON);
    h.step->stepUsageCumulative().usage().ru_utime = {12, 345};
    h.step->starterUsageCumulative().usage().ru_stime = {6, 789};
    h.states(Status::STATE_RUNNING, Status::STATE_COMPLETED);
    h.step->processStatusAlways();
    auto got = schedd.next(JobStatusCmd);
    ASSERT_TRUE(got);
    Sent63 sent;
    BodyReader b = got->reader();
    // Skips the step id, the dispatch time, the oldest version and the accounting flag, four
    // fields because the peer is above 232.
    b.readString();
    b.readInt();
    b.readInt();
    b.readInt();
    Rusage job, starter;
    // The usages have no marks of their own, so their order is what tells them apart: the status,
    // then the job's usage, then the starter's. The different values, 12 seconds of user time and
    // 6 of system time, would reveal an exchange.
    ASSERT_TRUE(b.read([&](QvStream& s) {
        return sent.status.routeFastPath(s) && job.routeFastPath(s) && starter.routeFastPath(s);
    }));
    // Nothing may follow the second usage in the record.
    EXPECT_TRUE(b.atEnd());
    EXPECT_EQ(job.usage().ru_utime.tv_sec, 12);
    EXPECT_EQ(job.usage().ru_utime.tv_usec, 345);
    EXPECT_EQ(starter.usage().ru_stime.tv_sec, 6);
    EXPECT_TRUE(settled(h));
}

TEST_F(StatusTest, AccountingEventsGoIntoTheDispatchUsageByTheBitsOfTheStepsVersion) {
    // Below 220 the daemon's own bits decide detail, from 220 the step's;
    // either way the event is recorded once, of kind 1, at the present time.
    struct Case {
        // The daemon's bits and the step's are set against each other. At 238 with detail set for
        // the daemon alone there is no detail, while at 219 the same daemon bit is enough and the
        // step's detail bit is ignored.
        int step_version, startd_bits, step_bits;
        bool detail;
    } cases[] = {
        {238, 0, 0, false},
        {238, Step::ACCTING_DETAIL, Step::ACCTING_ON, false},
        {238, 0, Step::ACCTING_DETAIL, true},
        {220, 0, Step::ACCTING_DETAIL | Step::ACCTING_ON, true},
        {219, 0, Step::ACCTING_DETAIL, false},
        {219, Step::ACCTING_DETAIL, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.step_version) + " daemon " + std::to_string(c.startd_bits) + " step " +
                     std::to_string(c.step_bits));
        QvMachine::get_machine(Local)->setVersion(c.step_version);
        d.accting_bits = c.startd_bits;
        HeldStatusStep h("acct.3.0", Local, Schedd);
        h.step->setAcctingBits(c.step_bits);
        auto* du = new DispatchUsage;
        h.step->dispatchUsage(du);
        // The test process plays the starter, so that a detailed event finds
        // it in /proc.
        h.step->pid(getpid());
        // The counter runs on from row to row, so the number of reads is taken as a difference.
        const int reads = d.Starters.getProcTab().readsDone();
        // The clock is read on both sides of the events, so the check holds even when the second
        // changes in between.
        const time_t before = time(nullptr);
        d.Starters.recordAcctingEvent(h.step, "preempt_start");
        d.Starters.recordAcctingEvent(h.step, "preempt_end");
        const time_t after = time(nullptr);
        ASSERT_EQ(du->eventCount(), 2);
        EXPECT_EQ(du->event(0)->event(), 1);
        EXPECT_EQ(du->event(0)->name(), "preempt_start");
        EXPECT_EQ(du->event(1)->name(), "preempt_end");
        EXPECT_GE(du->event(0)->time(), before);
        EXPECT_LE(du->event(1)->time(), after);
        // Without detail the usage must equal an empty one. With detail its numbers depend on the
        // running process, so the walks of /proc are counted instead.
        if (!c.detail) {
            EXPECT_EQ(du->event(0)->stepRusage(), Rusage());
        }
        // Detail takes the usage from a walk of /proc for each event.
        EXPECT_EQ(d.Starters.getProcTab().readsDone() - reads, c.detail ? 2 : 0);
        h.step->pid(0);
        // The lock was given back.
        EXPECT_EQ(h.step->writeLockHolder(), -1);
    }
    // The last row leaves the daemon's detail bit set. It is cleared before the steps below are
    // tried.
    d.accting_bits = 0;
    // A step without a dispatch usage records nothing, and no name is none.
    HeldStatusStep h("acct.4.0", Local, Schedd);
    // The three calls have no dispatch usage, no event name and no step, in that order. They must
    // return quietly and must not create a dispatch usage for the step.
    d.Starters.recordAcctingEvent(h.step, "preempt_start");
    d.Starters.recordAcctingEvent(h.step, nullptr);
    d.Starters.recordAcctingEvent(nullptr, "preempt_start");
    EXPECT_EQ(h.step->dispatchUsage(), nullptr);
}

// The status still says READY, but the startd already has the job as running, so the schedd is
// told RUNNING. The change is made in the copy that is sent: the wire shows RUNNING while the step
// keeps READY.
TEST_F(StatusTest, ReadyCopyGoesAsRunningWhileTheStepRuns) {
    Peer schedd;
    schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(1); });
    ASSERT_GT(scheddOn(schedd), 0);
    HeldStatusStep h("copy.1.0", Local, Schedd);
    h.step->change_state(StartdStep::STARTD_JOB_RUNNING);
    h.states(Status::STATE_PENDING, Status::STATE_READY);
    h.step->processStatusAlways();
    auto got = schedd.next(JobStatusCmd);
    ASSERT_TRUE(got);
    Sent63 sent;
    // Peer and step are both at 238, so the version fields are present and the status is in the
    // fast-path form.
    ASSERT_TRUE(decode63(*got, true, false, sent));
    EXPECT_EQ(sent.status.state(), Status::STATE_RUNNING);
    // The step's own status is left as it was.
    EXPECT_EQ(h.st().state(), Status::STATE_READY);
    EXPECT_TRUE(settled(h));
}

// The answer decides what the sender does next. With 99 it sends one more record on the same
// connection, and with -1 it gives the step up.
TEST_F(StatusTest, Acknowledgements) {
    {
        // 99: one more record with the number of networks; 1: nothing more.
        Peer schedd;
        // Starts at -5 because 0 is the expected number of networks, and a record that never came
        // must not look like it.
        std::atomic<int> networks{-5};
        schedd.on(JobStatusCmd, [&](Exchange& x) {
            x.answer(99);
            // The answer goes out before this read. The sender waits for the 99 before it sends
            // the number, so reading first would leave both sides waiting.
            auto r = x.nextRecord();
            if (r) networks = r->readInt();
        });
        ASSERT_GT(scheddOn(schedd), 0);
        HeldStatusStep h("ack.1.0", Local, Schedd);
        h.states(Status::STATE_PENDING, Status::STATE_READY);
        LogCapture cap(D_ALWAYS | D_DAEMON);
        h.step->processStatusAlways();
        ASSERT_TRUE(schedd.next(JobStatusCmd)) << cap.text();
        EXPECT_TRUE(waitFor([&] { return networks.load() == 0; }));
        EXPECT_TRUE(settled(h));
        EXPECT_TRUE(has(cap.take(), "STATUS_SEND: Acknowledgement, 99, received from Schedd on schedd81 for job step "
                                    "ack.1.0.\n"));
    }
    {
        // -1 for a running step without a parent: it is orphaned and ended
        // here, and sends nothing later.
        Peer schedd;
        schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(-1); });
        ASSERT_GT(scheddOn(schedd), 0);
        HeldStatusStep h("ack.2.0", Local, Schedd);
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        h.states(Status::STATE_READY, Status::STATE_RUNNING);
        LogCapture cap(D_ALWAYS);
        h.step->processStatusAlways();
        ASSERT_TRUE(schedd.next(JobStatusCmd));
        // The orphan mark is set by the sending side after it has read the answer, which may be
        // later than the moment the peer hands over the request.
        ASSERT_TRUE(waitFor([&] { return h.step->orphanedJobStep(); }));
        // The status transaction reads the step's state until it is released.
        MachineQueue::drainAll();
        EXPECT_TRUE(has(cap.take(), "STATUS_SEND: Schedd(schedd81) does not recognize step(ack.2.0).  The job step "
                                    "will be removed from this node.\n"));
        // From here on sends are recorded and not made, and the list is emptied. The empty result
        // below then shows that an orphaned step's next status goes nowhere.
        h.step->real_always = false;
        h.step->calls();
        h.states(Status::STATE_RUNNING, Status::STATE_SUSPENDED);
        h.step->processStatus();
        EXPECT_EQ(h.step->calls(), Calls{});
        // Takes the step out of the table, so that no reference of the table is left when settled
        // counts.
        d.Starters.removeEntry(h.step);
        EXPECT_TRUE(settled(h));
    }
}

TEST_F(StatusTest, RefusedStepOfATreeSendsOneRemoveOrderBelow) {
    // -1 for a step with a parent and children: one remove order (161)
    // addressed to every entry of all_children but the first, then the step
    // goes here. (The communique's delivery is the framework's; no startd
    // port is known here, so it stops at once.)
    Peer schedd;
    schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(-1); });
    ASSERT_GT(scheddOn(schedd), 0);
    HierarchicalCommunique::daemonPort(QV_XactStartd, -1);
    // The list of all children is the same in both rounds. The child count alone decides whether
    // the order is sent: with 2 both child82 and child83 are named as destinations, with 0 neither
    // is.
    for (int children : {2, 0}) {
        SCOPED_TRACE(children);
        HeldStatusStep h("tree.1.0", Local, Schedd);
        h.step->parentNode(string("top84"));
        h.step->children(children);
        // top84 comes first in the list, and that is why it must not appear among the
        // destinations. Inserting the names in another order would change who is left out.
        for (const char* n : {"top84", "child82", "child83"}) h.step->allChildren().insert(string(n));
        h.states(Status::STATE_RUNNING, Status::STATE_COMPLETED);
        LogCapture cap(D_ALWAYS | 0x200000);
        h.step->processStatusAlways();
        ASSERT_TRUE(schedd.next(JobStatusCmd));
        EXPECT_TRUE(settled(h));
        ASSERT_TRUE(waitFor([&] { return has(cap.text(), "does not recognize step(tree.1.0)"); }));
        const std::string text = cap.take();
        EXPECT_EQ(has(text, " STATUS_SEND: Added destination machine child82 for step tree.1.0. Total destinations 1\n"),
                  children > 0)
            << text;
        EXPECT_EQ(has(text, " STATUS_SEND: Added destination machine child83 for step tree.1.0. Total destinations 2\n"),
                  children > 0)
            << text;
        EXPECT_FALSE(has(text, "destination machine top84")) << text;
    }
}

// A peer that breaks off or stays silent must not leave a transaction holding the step. The three
// handlers fail after the answer, before it, and by letting the time run out.
TEST_F(StatusTest, HostileSchedd) {
    // The third handler sleeps for 5 seconds, longer than this limit of 3, so the sender gives up
    // first. The limit is shared by the process and set back to 0 at the end of the test.
    NetRecordStream::timeout_interval = 3;
    struct Case {
        const char* name;
        std::function<void(Exchange&)> handler;
        const char* logged;
    } cases[] = {
        {"answers 99 and closes", [](Exchange& x) { x.answer(99); x.hangUp(); }, "Acknowledgement, 99"},
        {"closes instead of answering", [](Exchange& x) { x.hangUp(); }, "Error receiving ack for step(hostile.1.0)"},
        {"never answers", [](Exchange& x) { std::this_thread::sleep_for(5s); x.hangUp(); },
         "Error receiving ack for step(hostile.1.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer schedd;
        schedd.on(JobStatusCmd, c.handler);
        ASSERT_GT(scheddOn(schedd), 0);
        HeldStatusStep h("hostile.1.0", Local, Schedd);
        h.states(Status::STATE_PENDING, Status::STATE_READY);
        LogCapture cap(D_ALWAYS | D_DAEMON);
        h.step->processStatusAlways();
        ASSERT_TRUE(schedd.next(JobStatusCmd));
        // The step is in no table and has no terminated file: never retried.
        EXPECT_TRUE(settled(h));
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, c.logged)) << text;
        // Where 99 arrived the status counts as delivered, so the line about not retrying is
        // expected in the other two rows.
        if (!has(text, "Acknowledgement, 99")) {
            EXPECT_TRUE(has(text, "STATUS_SEND: Unable to locate job data for step hostile.1.0. Will not retry.\n"))
                << text;
        }
        // The peer is stopped before its requests are counted, so the number cannot grow during
        // the check.
        schedd.stop();
        EXPECT_LE(schedd.received().size(), 2u);
    }
    NetRecordStream::timeout_interval = 0;
}

// Nobody listens at first. A RUNNING status fails, the step then completes, and the RUNNING is
// dropped at its next retry while COMPLETED goes on being tried until a peer appears on the port.
TEST_F(StatusTest, RetriesWhileTheScheddIsDown) {
    const int port = scheddPort();
    QvMachine::schedd_status_port = port;
    HeldStatusStep h("retry.1.0", Local, Schedd);
    // The status file and the table entry give the retry something to find the step by. The file
    // is also what must turn up in the terminated directory once the step has completed.
    auto* sf = new StatusFile(h.step->id(), string(root.c_str()));
    ASSERT_EQ(sf->create(), 0);
    h.step->statusFile(sf);
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    // Counts the step as active for a shutdown. Delivering its final status has to bring the count
    // back to 0, which is checked at the end.
    d.Starters.incrShutdownActiveCount();
    LogCapture cap(D_ALWAYS);
    h.states(Status::STATE_READY, Status::STATE_RUNNING);
    h.step->processStatusAlways();
    // The first failure is awaited before the step completes, so that RUNNING is already waiting
    // for a retry when the newer state arrives.
    ASSERT_TRUE(waitFor([&] { return has(cap.text(), "SendStatusOutboundTransaction failed."); }));
    h.states(Status::STATE_RUNNING, Status::STATE_COMPLETED);
    h.step->processStatusAlways();
    EXPECT_TRUE(fs::exists(root + "/terminated/job_status.retry.1.0"));
    ASSERT_TRUE(waitFor([&] {
        return has(cap.text(), "STATUS_SEND: Step retry.1.0 has already terminated. Will not retry sending of "
                               "non-terminating status RUNNING.\n");
    }));
    Peer schedd;
    schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(1); });
    // The peer must get exactly the port the failed sends used, because the schedd's queue does
    // not look for another one.
    ASSERT_EQ(schedd.listenTcp(ScheddAddress, port), port);
    auto got = schedd.next(JobStatusCmd);
    ASSERT_TRUE(got);
    Sent63 sent;
    ASSERT_TRUE(decode63(*got, true, false, sent));
    EXPECT_EQ(sent.status.state(), Status::STATE_COMPLETED);
    EXPECT_TRUE(settled(h));
    // One request in all: the old RUNNING was dropped and not delivered late, and COMPLETED was
    // not sent twice.
    EXPECT_EQ(schedd.received().size(), 1u);
    EXPECT_EQ(d.Starters.shutdownActiveCount(), 0);
    // Once the schedd has accepted the final status, the step is also gone from the starter table.
    EXPECT_EQ(d.Starters.getEntry(string("retry.1.0")), nullptr);
}

// The step is in the table, as in the retry test, so a retry would be possible. What prevents it
// is shutting_down, which is set before the status is sent.
TEST_F(StatusTest, NothingIsRetriedDuringShutdown) {
    QvMachine::schedd_status_port = scheddPort();
    HeldStatusStep h("down.1.0", Local, Schedd);
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    d.shutting_down = 1;
    LogCapture cap(D_ALWAYS);
    h.states(Status::STATE_READY, Status::STATE_RUNNING);
    h.step->processStatusAlways();
    ASSERT_TRUE(waitFor([&] { return h.job->display_ref() == 2; }));  // the table's and ours
    const std::string text = cap.take();
    // The first search proves that the send was tried and failed, and the second, starting one
    // character later, that it failed once and was not tried again.
    size_t first = text.find("SendStatusOutboundTransaction failed.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("SendStatusOutboundTransaction failed.", first + 1), std::string::npos);
    // Set back before the entry is removed, so the rest of the test and the fixture's end run as
    // in normal operation.
    d.shutting_down = 0;
    d.Starters.removeEntry(h.step);
}

// ---- 63 and 117 from the starter

// Sends a request body to a handler over a socket pair, as a local peer.
struct Pair {
    // Both ends belong to the test process, so the credentials taken from the socket name its own
    // pid. A step whose pid is getpid() therefore sees this peer as its starter. The two streams
    // are owned by the struct, and the socket holds what one side writes until the other reads, so
    // one thread can play both sides.
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = new ConnectionStream(new FileDesc(fds[0]), 5);
        server->takePeerCredentials();
        client = new QvStream(new FileDesc(fds[1]), 5);
    }
    ~Pair() {
        delete server;
        delete client;
    }
    // Turns the client from sending to receiving. -100 means that no answer could be read, which
    // no test expects, so it cannot be confused with the answers 1 and -1.
    int answer() {
        client->decode();
        int a = -100;
        if (!client->route(a)) return -100;
        return a;
    }
    ConnectionStream* server;
    QvStream* client;
};

TEST_F(StatusTest, StatusFromTheStarter) {
    // The sender is the test process in all rows. For Stranger the step's pid is set to another
    // number, so that the same peer is no longer its starter.
    enum Sender { Starter, Stranger };
    // truncated sends one integer where a whole status belongs, and with_status false takes away
    // the object the status would be read into. logged is the line that tells the refusals apart,
    // as four of them answer -1.
    struct Case {
        const char* name;
        const char* id;
        Sender sender;
        bool with_status;
        bool truncated;
        int want;
        const char* logged;
    } cases[] = {
        {"accepted", "in.1.0", Starter, true, false, 1, "@@@ JOB_STATUS: Status RUNNING, received from Step id in.1.0."},
        {"unknown step", "in.9.9", Starter, true, false, -1, "Cannot locate step with id=in.9.9 for status update.\n"},
        {"another sender", "in.1.0", Stranger, true, false, -1, "is not the step's starter"},
        {"no status object", "in.1.0", Starter, false, false, -1, "No status object found for node80.\n"},
        {"truncated status", "in.1.0", Starter, true, true, -1, "Error routing status object for in.1.0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldStatusStep h("in.1.0", Local, Schedd);
        h.step->real_always = false;
        if (!c.with_status) {
            UiLink<QvMachine>* cursor = nullptr;
            // find leaves the cursor at this machine's entry, which delete_next then removes. The
            // step's own status pointer is cleared in between, before the entry goes.
            h.step->machineStatus().find(*QvMachine::get_machine(Local), cursor);
            h.step->status(nullptr);
            h.step->machineStatus().delete_next(cursor);
        } else {
            h.states(Status::STATE_PENDING, Status::STATE_READY);
            // The message shows whether the stored status was touched. It has to survive a refused
            // sender and an unknown step, which are turned away before anything is read into it.
            h.st().setMessage(Status::MSG_INFO, string("kept until a bad read"));
        }
        h.step->pid(c.sender == Starter ? getpid() : getpid() + 1);
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        Pair p;
        string id(c.id);
        Status sent;
        // Two changes, so the status that is sent has READY as its previous state and RUNNING as
        // its present one.
        sent.state(Status::STATE_READY);
        sent.state(Status::STATE_RUNNING);
        p.client->encode();
        ASSERT_TRUE(p.client->route(id));
        if (c.truncated) {
            int v = Status::STATE_RUNNING;
            ASSERT_TRUE(p.client->route(v));
        } else {
            ASSERT_TRUE(sent.routeFastPath(*p.client));
        }
        ASSERT_TRUE(p.client->endofrecord(TRUE));
        LogCapture cap(D_ALWAYS | 0x20000100000ULL);
        // The request already waits in the socket, so the transaction can run on this thread and
        // leave its answer there for the client.
        StatusUpdateInboundTransaction t(*p.server, nullptr);
        t.do_command();
        EXPECT_EQ(p.answer(), c.want);
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, c.logged)) << text;
        if (c.with_status) {
            EXPECT_EQ(h.st().state(), c.want == 1 ? Status::STATE_RUNNING : Status::STATE_READY);
            int cursor = 0;
            // The message is gone after an accepted status and also after a truncated one, while
            // the state checked above stays READY in the truncated case.
            EXPECT_EQ(h.st().firstMessage(cursor) == nullptr, c.want == 1 || c.truncated);
        }
        EXPECT_EQ(h.step->startdJobState(), c.want == 1 ? StartdStep::STARTD_JOB_RUNNING : StartdStep::STARTD_JOB_IDLE);
        // The order matters: the status is passed on first, and the startd-side reaction to
        // RUNNING, which starts the checkpoint interval, comes after it.
        const Calls want = c.want == 1 ? Calls{"always", "startCkptInterval"} : Calls{};
        EXPECT_EQ(h.step->calls(), want);
        d.Starters.removeEntry(h.step);
        EXPECT_TRUE(settled(h));
    }
}

// The answer is 1 in the three rows, also for an unknown step or another sender. Whether the
// request had an effect shows in the job state alone: it becomes TERMINATING for the step's own
// starter and stays RUNNING otherwise.
TEST_F(StatusTest, TasksEndedFromTheStarter) {
    struct Case {
        const char* id;
        bool starter;
        int want_state;
    } cases[] = {
        {"tasks.1.0", true, StartdStep::STARTD_JOB_TERMINATING},
        {"tasks.9.9", true, StartdStep::STARTD_JOB_RUNNING},
        {"tasks.1.0", false, StartdStep::STARTD_JOB_RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.starter ? " from its starter" : " from another"));
        HeldStatusStep h("tasks.1.0", Local, Schedd);
        h.step->change_state(StartdStep::STARTD_JOB_RUNNING);
        h.step->pid(c.starter ? getpid() : 1234567);
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        Pair p;
        string id(c.id);
        p.client->encode();
        ASSERT_TRUE(p.client->route(id) && p.client->endofrecord(TRUE));
        d.shutting_down = 1;  // served while the startd shuts down
        UserTasksTerminatedInboundTransaction t(*p.server, nullptr);
        // The filter has to let the command through while shutting_down is set, because starters
        // still report their ended tasks then.
        EXPECT_EQ(t.commandFilter(), 0);
        t.do_command();
        d.shutting_down = 0;
        EXPECT_EQ(p.answer(), 1);
        EXPECT_EQ(h.step->startdJobState(), c.want_state);
        d.Starters.removeEntry(h.step);
    }
}

// ---- the items of the two bases

class ItemsOut : public HierarchicalOutboundTransaction {
public:
    using HierarchicalOutboundTransaction::HierarchicalOutboundTransaction;
    // The body is replaced between runs, so one transaction object can first send the items and
    // later read the answer over the same client stream.
    std::function<void(ItemsOut&)> body;
    void do_command() override { body(*this); }
    QvStream* s() { return stream; }
};

class ItemsIn : public HierarchicalInboundTransaction {
public:
    using HierarchicalInboundTransaction::HierarchicalInboundTransaction;
    // Left empty because the test calls the receiving items itself, one after another, to check
    // them singly.
    void do_command() override {}
};

TEST_F(StatusTest, ItemsRoundTripAtBothSidesOfEachGate) {
    // Two versions and three accounting settings make six rounds, with a new step and a new socket
    // pair in each.
    for (int step_version : {219, 220}) {
        for (int accting : {0, static_cast<int>(Step::ACCTING_ON), static_cast<int>(Step::ACCTING_DETAIL)}) {
            SCOPED_TRACE("version " + std::to_string(step_version) + " accounting " + std::to_string(accting));
            QvMachine::get_machine(Local)->setVersion(step_version);
            HeldStatusStep h("items.1.0", Local, Schedd);
            h.step->setAcctingBits(accting);
            // INT_MAX + 100 does not fit the 32-bit field. It has to arrive as INT_MAX, held at
            // the limit and not wrapped to a negative time.
            h.step->dispatched(static_cast<time_t>(INT_MAX) + 100);  // narrowed on the wire
            h.step->stepUsageCumulative().usage().ru_utime = {7, 8};
            h.step->starterUsageCumulative().usage().ru_stime = {9, 10};
            h.states(Status::STATE_READY, Status::STATE_RUNNING);
            Pair p;
            auto* out = new ItemsOut(JobStatusCmd, h.step, 0, 0);
            out->get_ref(nullptr);
            // The test owns this status. It is deleted at the end of the round and the pointer is
            // cleared before the transaction is released, so the transaction is not left with a
            // dangling pointer.
            out->status = new Status;
            out->status->update(h.st());
            out->body = [](ItemsOut& o) {
                o.s()->encode();
                // The && chain fixes the order on the wire and stops at the first item that fails.
                // The reads below must follow the same order.
                EXPECT_TRUE(o.txStepId() && o.txDispatchTime() && o.txOldestVersion() && o.txAcctOn() &&
                            o.txStatus() && o.txCumulativeUsages() && o.txEndOfRecord());
            };
            EXPECT_EQ(out->executeCommand(p.client), 1);

            ItemsIn in(*p.server, nullptr);
            p.server->decode();
            ASSERT_TRUE(in.rxStepId() && in.rxDispatchTime() && in.rxOldestVersion() && in.rxAcctOn());
            EXPECT_EQ(in.step_id, "items.1.0");
            EXPECT_EQ(in.dispatch_time, INT_MAX);
            EXPECT_EQ(in.oldest_qv_version, step_version);
            EXPECT_EQ(in.acct_on, accting != 0);
            Status got;
            // Below 220 the status is written as a typed element, so it needs route_decode. From
            // 220 on the bare fast-path form is written, and reading it the other way would
            // misplace the usages after it.
            if (step_version < 220) {
                Element* e = &got;
                ASSERT_TRUE(Element::route_decode(*p.server, e));
            } else {
                ASSERT_TRUE(got.routeFastPath(*p.server));
            }
            EXPECT_EQ(got.state(), Status::STATE_RUNNING);
            EXPECT_EQ(got.previousState(), Status::STATE_READY);
            // The usages are read in all six rounds, also with accounting 0: the item writes them
            // whenever it is called, and the choice to leave them out is made by its caller.
            ASSERT_TRUE(in.rxCumulativeUsages());
            EXPECT_EQ(in.stepUsage.usage().ru_utime.tv_sec, 7);
            EXPECT_EQ(in.starterUsage.usage().ru_stime.tv_usec, 10);
            // The record has to be finished before the direction changes, or its end would still
            // be in front of the next read.
            ASSERT_TRUE(in.rxSkipRecord());
            // The answer back.
            ASSERT_TRUE(in.send_ack(7));
            out->body = [](ItemsOut& o) { EXPECT_TRUE(o.rxAck()); };
            EXPECT_EQ(out->executeCommand(p.client), 1);
            EXPECT_EQ(out->ack, 7);
            // A dispatch time read back on a decoding stream.
            out->body = [](ItemsOut& o) { o.s()->setDirection(XDR_FREE); EXPECT_TRUE(o.txDispatchTime()); };
            EXPECT_EQ(out->executeCommand(p.client), 1);
            delete out->status;
            out->status = nullptr;
            out->rel_ref(nullptr);
        }
    }
    // A failed item reports and fails the transaction.
    HeldStatusStep h("items.2.0", Local, Schedd);
    Pair p;
    delete p.server;
    // The server end was deleted to leave the client without an answer. Clearing the pointer keeps
    // the destructor of Pair from deleting it a second time.
    p.server = nullptr;
    auto* out = new ItemsOut(JobStatusCmd, h.step, 0, 0);
    out->get_ref(nullptr);
    out->body = [](ItemsOut& o) {
        o.s()->encode();
        EXPECT_FALSE(o.rxAck());
    };
    LogCapture cap(D_ALWAYS);
    // The body returns normally, yet the result is 0: the failed item itself marks the transaction
    // as failed, so a do_command need not pass the error on.
    EXPECT_EQ(out->executeCommand(p.client), 0);
    EXPECT_TRUE(has(cap.take(), ": Error receiving ack for step(items.2.0)\n"));
    out->rel_ref(nullptr);
}

}  // namespace
