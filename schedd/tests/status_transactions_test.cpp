// A startd's status report of one machine for one step, the central
// manager's machine failure and its filter, over a socket pair into an in-process daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "FiledStep.h"
#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "schedd/AcctUpdateInboundTransaction.h"
#include "schedd/ChgPowerStateCmdInboundTransaction.h"
#include "schedd/ForwardStartdInfoInboundTransaction.h"
#include "schedd/InboundCmTransAction.h"
#include "schedd/MachineFailureInboundTransaction.h"
#include "sdo/ArrayElement.h"
#include "schedd/StartdVerifyRequestInboundTransaction.h"
#include "schedd/StatusUpdateInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Every filed step gets this dispatch time and reports send it by default, so they match unless a
// test changes the report.
constexpr time_t Dispatched = 1700000000;

// What the startd puts in its report.
struct Report {
    std::string id = "su.1.0";
    int dispatch = static_cast<int>(Dispatched);
    // Written only on connections above version 232. There it also decides the form of the status:
    // below 220 the tagged one, otherwise the fast path.
    int oldest = 238;
    // Together with a final status, this flag makes the receiver expect two usages behind the
    // status.
    int acct = 0;
    Status::state_code state = Status::STATE_READY;
    int smt = 0;  // the host's SMT state in the status
    bool usages = false;
    long utime = 0;
    // Items written before the record ends (a cut report); -1: all.
    int items = -1;
    // A second record holding the number of networks; -100: none.
    int networks = -100;
};

// Sends r from peer at the connection version and runs the report.
template <class T = StatusUpdateInboundTransaction>
int send(const Report& r, const char* peer, int version = 238) {
    // Returns the answer the peer received. The tests read -99 as no answer at all.
    return exchange<T>(peer, version, [&](QvStream& client) {
        // A full report has at most seven items, so 1000 never runs out. With items = 3 the id,
        // the time and the version are written and everything after them is dropped.
        int left = r.items < 0 ? 1000 : r.items;
        auto item = [&](const std::function<void()>& f) {
            if (left-- > 0) f();
        };
        string id(r.id.c_str());
        int dispatch = r.dispatch, oldest = r.oldest, acct = r.acct;
        item([&] { client.route(id); });
        item([&] { client.route(dispatch); });
        // Peers at 232 or below know neither the version nor the flag, so the status follows the
        // dispatch time directly.
        const bool sendsVersion = version > 232;
        if (sendsVersion) {
            item([&] { client.route(oldest); });
            item([&] { client.route(acct); });
        }
        Status s;
        s.state(r.state);
        s.setHostSmtState(r.smt);
        // Without a version on the wire the status is always tagged. With one, 219 gives the
        // tagged form and 238 the fast path. Writer and reader must choose alike, or the status
        // bytes would be misread.
        const bool tagged = sendsVersion ? oldest < 220 : true;
        item([&] {
            if (tagged) client.route(static_cast<Element*>(&s));
            else s.routeFastPath(client);
        });
        if (r.usages) {
            Rusage a, b;
            a.usage().ru_utime.tv_sec = r.utime;
            // The starter's time is twice the step's, so totals that were mixed up would not
            // match.
            b.usage().ru_utime.tv_sec = 2 * r.utime;
            item([&] { a.routeFastPath(client); });
            item([&] { b.routeFastPath(client); });
        }
        // Ends the record even when items were left out, so the receiver meets a short record
        // instead of waiting for more.
        client.endofrecord(TRUE);
        // The marker is -100 and not 0, because one test has to send 0 as a number of networks.
        if (r.networks != -100) {
            int n = r.networks;
            client.route(n);
            client.endofrecord(TRUE);
        }
    });
}

// A job of one step on the named machines, filed in the daemon.
struct Filed : FiledStep {
    Filed(RkDaemon& d, const char* id, std::vector<std::string> machines, Status::state_code st, Step::state_code state)
        : FiledStep(d, id, machines, st, state, Dispatched) {}
};

// Takes over only the id. The other fields keep their defaults, which describe an acceptable READY
// report with the matching dispatch time.
Report reportOf(const Filed& f) {
    Report r;
    r.id = f.step->id().c_str();
    return r;
}

}  // namespace

TEST(StatusUpdate, AnswersByWhatTheStepKnows) {
    struct Case {
        const char* what;
        Report r;
        const char* peer;
        Status::state_code stored;
        // 1 means the report was taken and the stored status changes to READY; -1 means it was
        // refused and the stored status must stay as it was.
        int ack;
        const char* text;
    };
    Report unknown;
    unknown.id = "su.9.0";
    Report otherTime;
    // Any other nonzero time marks a report about a different dispatch and is refused, whereas the
    // 0 used below counts as unknown and is accepted.
    otherTime.dispatch = static_cast<int>(Dispatched) + 5;
    Report anyTime;
    anyTime.dispatch = 0;
    const Case cases[] = {
        {"accepted", Report{}, "su-a", Status::STATE_PENDING, 1, nullptr},
        {"dispatch time unknown", anyTime, "su-a", Status::STATE_PENDING, 1, nullptr},
        {"unknown step", unknown, "su-a", Status::STATE_PENDING, -1,
         "STATUS_UPDATE: Could not find corresponding Step for su.9.0"},
        {"sender without status", Report{}, "su-z", Status::STATE_PENDING, -1,
         "STATUS_UPDATE: su.1.0 Cannot find status object for machine su-z.\n"},
        {"final status", Report{}, "su-a", Status::STATE_COMPLETED, -1,
         "STATUS_UPDATE: su.1.0 Status for machine su-a is already terminated.\n"},
        {"other dispatch", otherTime, "su-a", Status::STATE_PENDING, -1,
         "does not match the step dispatch time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        RecordingDaemon d;
        // With the number known, the daemon does not need to ask for it, so accepted reports are
        // answered with 1 and not with 99.
        d.numberOfNetworks(2);
        Filed f(d, "su.1", {"su-a"}, c.stored, Step::STATE_PENDING);
        EXPECT_EQ(c.ack, send(c.r, c.peer));
        EXPECT_EQ(c.ack == 1 ? Status::STATE_READY : c.stored, f.status("su-a")->state());
        if (c.text) {
            EXPECT_NE(std::string::npos, log.text().find(c.text)) << log.text();
        }
    }
}

// The state stays at -1 until a final report for that host has been accepted. It is kept per host,
// so sm-b remains at -1 after sm-a has finished.
TEST(StatusUpdate, FinalReportsRecordTheHostsSmtState) {
    RecordingDaemon d;
    d.numberOfNetworks(2);
    Filed f(d, "sm.1", {"sm-a", "sm-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    Report running = reportOf(f);
    running.state = Status::STATE_RUNNING;
    running.smt = 1;
    EXPECT_EQ(1, send(running, "sm-a"));
    EXPECT_EQ(-1, f.step->smtStatus(string("sm-a"))) << "only a final status records it";
    Report done = reportOf(f);
    done.state = Status::STATE_COMPLETED;
    done.smt = 3;
    EXPECT_EQ(1, send(done, "sm-a"));
    EXPECT_EQ(3, f.step->smtStatus(string("sm-a")));
    EXPECT_EQ(-1, f.step->smtStatus(string("sm-b")));
    // A report the step refuses records nothing.
    done.smt = 1;
    // The status of sm-a is already final, so this report is refused, and its value 1 must not
    // replace the recorded 3.
    EXPECT_EQ(-1, send(done, "sm-a"));
    EXPECT_EQ(3, f.step->smtStatus(string("sm-a")));
}

// While the daemon does not know the number of networks it answers 99, and the sender has to
// follow up with a second record. The status is applied only after that record has arrived.
TEST(StatusUpdate, AsksForTheNumberOfNetworksWhileUnknown) {
    for (int n : {4, 0}) {
        SCOPED_TRACE(n);
        RecordingDaemon d;
        Filed f(d, "su.2", {"su-a"}, Status::STATE_PENDING, Step::STATE_PENDING);
        Report r = reportOf(f);
        r.networks = n;
        EXPECT_EQ(99, send(r, "su-a"));
        // Only a positive number is stored: 4 is kept, while 0 leaves the daemon at -1, still
        // unknown. The status change goes through in both cases.
        EXPECT_EQ(n > 0 ? n : -1, d.numberOfNetworks());
        EXPECT_EQ(Status::STATE_READY, f.status("su-a")->state());
    }
    // The number that never comes: answered, nothing applied.
    RecordingDaemon d;
    Filed f(d, "su.2", {"su-a"}, Status::STATE_PENDING, Step::STATE_PENDING);
    // The report has no second record here, so the status it carried is never applied even though
    // the request for the number went out.
    EXPECT_EQ(99, send(reportOf(f), "su-a"));
    EXPECT_EQ(Status::STATE_PENDING, f.status("su-a")->state());
}

// Two accepted reports in a row take the machine from pending through ready to running, and the
// step's own state follows to running.
TEST(StatusUpdate, ReportsMoveTheStepThroughTheStateMachine) {
    RecordingDaemon d;
    d.numberOfNetworks(1);
    Filed f(d, "su.3", {"su-a"}, Status::STATE_PENDING, Step::STATE_PENDING);
    Report r = reportOf(f);
    EXPECT_EQ(1, send(r, "su-a"));
    r.state = Status::STATE_RUNNING;
    EXPECT_EQ(1, send(r, "su-a"));
    EXPECT_EQ(Status::STATE_RUNNING, f.status("su-a")->state());
    EXPECT_EQ(Step::STATE_RUNNING, f.step->state());
}

// Usages are on the wire only when the flag is set and the status is final. In the other two cases
// none are sent, and the answer 1 shows that the receiver did not try to read them.
TEST(StatusUpdate, RollupUsagesOfFinalReportsAreSummed) {
    struct Case {
        int version, oldest, acct;
        Status::state_code state;
        bool usages;
        long expectUtime;
    } cases[] = {
        {238, 238, 1, Status::STATE_COMPLETED, true, 10},
        {238, 238, 0, Status::STATE_COMPLETED, false, 0},
        {238, 238, 1, Status::STATE_RUNNING, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.acct << " " << Status::stateName(c.state));
        RecordingDaemon d;
        d.numberOfNetworks(1);
        // su-b stays running, so the final report of su-a is not the last one the step is waiting
        // for.
        Filed f(d, "su.4", {"su-a", "su-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        Report r = reportOf(f);
        r.oldest = c.oldest;
        r.acct = c.acct;
        r.state = c.state;
        r.usages = c.usages;
        r.utime = 5;
        EXPECT_EQ(1, send(r, "su-a", c.version));
        EXPECT_EQ(c.expectUtime, f.ss->stepUsageTotal().usage().ru_utime.tv_sec * 2);
        EXPECT_EQ(c.expectUtime * 2, f.ss->starterUsageTotal().usage().ru_utime.tv_sec * 2);
        EXPECT_EQ(c.state, f.status("su-a")->state());
    }
}

TEST(StatusUpdate, OlderPeersSendTaggedStatusAndTheStepGivesTheVersion) {
    // At 232 or below the version comes from the step: unknown, so tagged.
    RecordingDaemon d;
    d.numberOfNetworks(1);
    Filed f(d, "su.5", {"su-a"}, Status::STATE_PENDING, Step::STATE_PENDING);
    // At 219 the sender writes only the id, the time and a tagged status, so the receiver has to
    // pick the tagged form without being told a version.
    EXPECT_EQ(1, send(reportOf(f), "su-a", 219));
    EXPECT_EQ(Status::STATE_READY, f.status("su-a")->state());
    // A peer that sends a version below 220 sends the tagged form too.
    Report r = reportOf(f);
    r.oldest = 219;
    r.state = Status::STATE_RUNNING;
    // The connection is new enough to carry the version, but the value it carries, 219, still
    // selects the tagged form.
    EXPECT_EQ(1, send(r, "su-a", 238));
    EXPECT_EQ(Status::STATE_RUNNING, f.status("su-a")->state());
}

TEST(StatusUpdate, CutReportsGetNoAnswerAndChangeNothing) {
    // Items: id, time, version, flag, status; unreadable usages are refused.
    for (int items = 0; items <= 6; ++items) {
        SCOPED_TRACE(items);
        RecordingDaemon d;
        d.numberOfNetworks(1);
        Filed f(d, "su.6", {"su-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        Report r = reportOf(f);
        r.acct = 1;
        r.state = Status::STATE_COMPLETED;
        r.usages = true;
        r.items = items;
        // The receiver looks the step up while reading. An equal count afterwards shows that each
        // early exit gives back the reference it took.
        const int refs = f.ss->display_ref();
        // With fewer than five items the status itself is missing and no answer is sent. With five
        // or six the status is there but a usage is missing, which is answered with -1. Either way
        // the completed state must not reach the stored status.
        EXPECT_EQ(items < 5 ? -99 : -1, send(r, "su-a"));
        EXPECT_EQ(Status::STATE_RUNNING, f.status("su-a")->state());
        EXPECT_EQ(0, f.ss->stepUsageTotal().usage().ru_utime.tv_sec);
        EXPECT_EQ(refs, f.ss->display_ref());
    }
}

// The answer says only that the report was received. The step's state is checked after that, so
// the sender sees 1 although a running report cannot be applied to a step in this state.
TEST(StatusUpdate, ImpossibleChangesAreAcknowledgedThenIgnored) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    d.numberOfNetworks(1);
    Filed f(d, "su.7", {"su-a"}, Status::STATE_PREEMPTED, Step::STATE_PREEMPT_PENDING);
    Report r = reportOf(f);
    r.state = Status::STATE_RUNNING;
    EXPECT_EQ(1, send(r, "su-a"));
    EXPECT_EQ(Status::STATE_PREEMPTED, f.status("su-a")->state());
    EXPECT_NE(std::string::npos, log.text().find("STATUS_UPDATE: Cannot update step status. Current step status is "))
        << log.text();
}

TEST(StatusUpdate, EnergyFiguresAccumulateIntoFinalReports) {
    RecordingDaemon d;
    d.numberOfNetworks(1);
    Filed f(d, "su.8", {"su-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    f.step->energyFlags(Step::FLAG_ENERGY_ON);
    Status* st = f.status("su-a");
    st->setPowerConsumption(3);
    st->setPowerConsumption(0);  // accumulated 3, current 0
    Report r = reportOf(f);
    r.state = Status::STATE_PREEMPTED;
    // The report itself carries no power figure, so the 3 read back below must come from what the
    // stored status had accumulated.
    EXPECT_EQ(1, send(r, "su-a"));
    EXPECT_DOUBLE_EQ(3, st->getPowerConsumption());
    EXPECT_DOUBLE_EQ(3, st->getPrevPowerConsumption());
}

namespace {
struct CmOnly : InboundCmTransAction {
    // Static because the transaction is created inside the exchange and the test never holds the
    // object. It counts how often the command got past the filter.
    static int ran;
    CmOnly(QvStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override {
        ++ran;
        // The id sent by the client is not needed here, so the rest of its record is skipped
        // before the answer goes out.
        stream->skiprecord();
        // 7 differs from the -99 of a missing answer, so receiving it shows that this command ran
        // and replied.
        status_ = send_ack(7);
    }
};
int CmOnly::ran = 0;
}  // namespace

TEST(CentralManagerFilter, OnlyTheCurrentCentralManagerRuns) {
    LogCapture log(D_ALWAYS | 0x88);
    RecordingDaemon d;
    // The machine given with the negotiator queue is what the filter takes for the central
    // manager; a sender of any other name is turned away before do_command.
    d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine("cmf-cm"));
    Report r;
    r.items = 1;
    EXPECT_EQ(7, send<CmOnly>(r, "cmf-cm"));
    EXPECT_EQ(1, CmOnly::ran);
    // The report is the same and only the sender differs. The peer gets no answer, and the counter
    // stays at 1.
    EXPECT_EQ(-99, send<CmOnly>(r, "cmf-other"));
    EXPECT_EQ(1, CmOnly::ran);
    EXPECT_NE(std::string::npos, log.text().find("Filter prevented transaction from executing.")) << log.text();
}

namespace {

// The failure of the named machines of step id from peer; items cuts it.
template <class T = MachineFailureInboundTransaction>
int failure(const char* id, std::vector<std::string> names, const char* peer = "mf-cm", int items = 2) {
    return exchange<T>(peer, 238, [&](QvStream& client) {
        // The element is created and deallocated whether or not it is sent, and the same holds for
        // the list below. With items = 1 the record ends after the id.
        Element* e = Element::allocate_string(string(id));
        if (items > 0) client.route(e);
        e->deallocate();
        Vector<string> v(0, 5);
        for (auto& n : names) v.insert(string(n.c_str()));
        Element* list = ArrayElement::from(v);
        if (items > 1) client.route(list);
        list->deallocate();
        client.endofrecord(TRUE);
    });
}

struct FailureRig {
    // Declared before the daemon, so it is already capturing while the daemon is built and still
    // there while it is destroyed.
    LogCapture log{D_ALWAYS};
    RecordingDaemon d;
    // Makes mf-cm, the default sender of failure(), the central manager. Without this the filter
    // would stop the orders.
    FailureRig() { d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine("mf-cm")); }
};

// An answer that cannot be delivered.
struct Unsent : MachineFailureInboundTransaction {
    using MachineFailureInboundTransaction::MachineFailureInboundTransaction;
    // Returning 0 reports the answer as not sent, which is what makes the transaction undo its
    // changes.
    int sendAnswer(int) override { return 0; }
};

}  // namespace

// Covers a mix of live and final statuses. The two running machines go down and remember their
// former state, while the completed one is left alone and does not stop the order.
TEST(MachineFailure, LiveStatusesGoDownAndTheLastOneIsHandedOn) {
    FailureRig rig;
    Filed f(rig.d, "mf.1", {"mf-a", "mf-b", "mf-c"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    f.status("mf-c")->state(Status::STATE_COMPLETED);
    EXPECT_EQ(1, failure("mf.1.0", {"mf-a", "mf-b", "mf-c"}));
    EXPECT_EQ(Status::STATE_MACHINE_DOWN, f.status("mf-a")->state());
    EXPECT_EQ(Status::STATE_RUNNING, f.status("mf-a")->previousState());
    EXPECT_EQ(Status::STATE_COMPLETED, f.status("mf-c")->state());
    // The last changed machine alone carries the message, naming every one.
    int cur = 0;
    // cur is the position of the message walk and is set back to 0 before each status is asked for
    // its first message.
    EXPECT_EQ(nullptr, f.status("mf-a")->firstMessage(cur));
    Status* b = f.status("mf-b");
    cur = 0;
    const string* m = b->firstMessage(cur);
    ASSERT_NE(nullptr, m);
    // The text lists the names as they came in the order, so mf-c appears although its own status
    // did not change.
    EXPECT_STREQ("The following machines failed while attempting to run the job step:\n\tmf-a\n\tmf-b\n\tmf-c\n",
                 m->c_str());
    EXPECT_EQ(Status::MSG_ERROR, b->msgLevel());
    // The pending flag is set only while the order is in progress and must be cleared again once
    // it has been handled.
    EXPECT_FALSE(f.step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE));
    // Stored with the flag before the answer, and again after.
    EXPECT_EQ(0u, rig.d.calls.joined().find("spool")) << rig.d.calls.joined();
    EXPECT_NE(std::string::npos, rig.d.calls.joined().rfind("spool"));
}

// The answer tells two kinds of refusal apart: -2 when the machines belong to the step but none
// has a live status to take down, and -1 when the step or one of the machines is not known.
TEST(MachineFailure, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        const char* id;
        std::vector<std::string> names;
        Status::state_code st;
        int ack;
        const char* text;
    } cases[] = {
        {"only idle", "mf.2.0", {"mf-a"}, Status::STATE_IDLE, -2, nullptr},
        {"only uninitialized", "mf.2.0", {"mf-a"}, Status::STATE_UNINITIALIZED, -2, nullptr},
        {"only final", "mf.2.0", {"mf-a"}, Status::STATE_REMOVED, -2, nullptr},
        {"not allocated", "mf.2.0", {"mf-a", "mf-x"}, Status::STATE_RUNNING, -1,
         "MACH_FAILURE: Machine mf-x, is not allocated to job step mf.2.0.\n"},
        {"unknown step", "mf.9.0", {"mf-a"}, Status::STATE_RUNNING, -1,
         "MACH_FAILURE: Could not find corresponding ScheddStep for mf.9.0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureRig rig;
        Filed f(rig.d, "mf.2", {"mf-a"}, c.st, Step::STATE_RUNNING);
        EXPECT_EQ(c.ack, failure(c.id, c.names));
        // In the case with mf-x, mf-a is a valid running machine. It still keeps its status, so
        // one name that does not belong refuses the whole order before anything is changed.
        EXPECT_EQ(c.st, f.status("mf-a")->state());
        // No recorded call means that a refused order was not written to the spool either.
        EXPECT_EQ("", rig.d.calls.joined());
        if (c.text) {
            EXPECT_NE(std::string::npos, rig.log.text().find(c.text)) << rig.log.text();
        }
    }
}

TEST(MachineFailure, CutOrFilteredOrdersGetNoAnswer) {
    // 0 sends an empty record and 1 only the step id. In the second case the step can already be
    // looked up, so the reference count is checked as well.
    for (int items : {0, 1}) {
        FailureRig rig;
        Filed f(rig.d, "mf.3", {"mf-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        const int refs = f.ss->display_ref();
        EXPECT_EQ(-99, failure("mf.3.0", {"mf-a"}, "mf-cm", items));
        EXPECT_EQ(Status::STATE_RUNNING, f.status("mf-a")->state());
        EXPECT_EQ(refs, f.ss->display_ref());
    }
    FailureRig rig;
    Filed f(rig.d, "mf.3", {"mf-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // A complete and valid order, but from a machine that is not the central manager, so the
    // sender alone is the reason for the missing answer.
    EXPECT_EQ(-99, failure("mf.3.0", {"mf-a"}, "mf-startd"));
    EXPECT_EQ(Status::STATE_RUNNING, f.status("mf-a")->state());
}

// Once the answer fails, everything done for the order is reversed: both statuses return to
// running, the message is removed again and the pending flag is cleared.
TEST(MachineFailure, AnAnswerThatCannotBeSentIsTakenBack) {
    FailureRig rig;
    Filed f(rig.d, "mf.4", {"mf-a", "mf-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    failure<Unsent>("mf.4.0", {"mf-a", "mf-b"});
    for (const char* m : {"mf-a", "mf-b"}) {
        EXPECT_EQ(Status::STATE_RUNNING, f.status(m)->state());
        int cur = 0;
        EXPECT_EQ(nullptr, f.status(m)->firstMessage(cur));
    }
    EXPECT_EQ(Step::STATE_RUNNING, f.step->state());
    EXPECT_FALSE(f.step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE));
    // Exactly two writes: one before the answer is attempted and one after the changes have been
    // taken back, so the stored step does not keep the failure.
    EXPECT_EQ("spool spool", rig.d.calls.joined());
}

namespace {

// A machine's dispatch usage of step id with the given user time; items
// cuts it (id, version, status).
int acctUpdate(const char* id, const char* peer, long utime, int items = 3) {
    return exchange<AcctUpdateInboundTransaction>(peer, 238, [&](QvStream& client) {
        string sid(id);
        int oldest = 238;
        if (items > 0) client.route(sid);
        if (items > 1) client.route(oldest);
        Status s;
        DispatchUsage* du = new DispatchUsage();
        du->stepRusage().usage().ru_utime.tv_sec = utime;
        // Fixed at one second, so the starter total simply equals the number of machines counted.
        du->starterRusage().usage().ru_utime.tv_sec = 1;
        s.dispatchUsage(du);
        if (items > 2) s.routeFastPath(client);
        client.endofrecord(TRUE);
    });
}

}  // namespace

// The totals wait for the last machine. After au-a the usage is kept with its status only and the
// step still shows 0. When au-b reports, the step gets 7 + 5 = 12 and the starter 1 + 1 = 2.
TEST(AcctUpdate, UsagesAreCopiedAndTotalledOnceEveryMachineReported) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    Filed f(d, "au.1", {"au-a", "au-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // Both machines need a dispatch usage before the first update, because that is where the
    // reported figures are copied to.
    for (const char* m : {"au-a", "au-b"}) f.ss->initDispatchUsage(QvMachine::get_machine(m), f.status(m), true);
    EXPECT_EQ(1, acctUpdate("au.1.0", "au-a", 7));
    EXPECT_EQ(7, f.status("au-a")->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec);
    EXPECT_EQ(0, f.step->stepUsage().usage().ru_utime.tv_sec);
    EXPECT_EQ(1, acctUpdate("au.1.0", "au-b", 5));
    EXPECT_EQ(12, f.step->stepUsage().usage().ru_utime.tv_sec);
    EXPECT_EQ(2, f.step->starterUsage().usage().ru_utime.tv_sec);
    EXPECT_EQ(0, f.ss->acctUpdateCount());

    EXPECT_EQ(-1, acctUpdate("au.9.0", "au-a", 1));
    EXPECT_NE(std::string::npos, log.text().find("ACCT_UPDATE: Step au.9.0 could not be located.\n"));
    // Answered, but a sender without a status changes nothing.
    EXPECT_EQ(1, acctUpdate("au.1.0", "au-z", 1));
    EXPECT_EQ(0, f.ss->acctUpdateCount());
    for (int items = 0; items < 3; ++items) {
        SCOPED_TRACE(items);
        // The 99 seconds would be easy to spot if a cut update were applied. The status keeps the
        // 7 from the complete one.
        EXPECT_EQ(-99, acctUpdate("au.1.0", "au-a", 99, items));
        EXPECT_EQ(7, f.status("au-a")->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec);
    }
}

namespace {
int verifyRequest(const char* peer, std::vector<std::string> hosts, int count = -1) {
    return exchange<StartdVerifyRequestInboundTransaction>(peer, 238, [&](QvStream& client) {
        // A count given by the caller can announce more hosts than are sent, which is how the
        // tests produce a cut list. By default it matches the list.
        int n = count < 0 ? static_cast<int>(hosts.size()) : count;
        client.route(n);
        for (auto& h : hosts) {
            string s(h.c_str());
            client.route(s);
        }
        client.endofrecord(TRUE);
    });
}
}  // namespace

TEST(StartdVerifyRequest, EachLiveStepOnTheListedMachinesIsVerifiedOnce) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    d.setResourceManagerQueue(new MachineQueue(), Machine::get_machine("vr-rm"));
    Filed live(d, "vr.1", {"vr-a", "vr-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    Filed preempted(d, "vr.2", {"vr-a"}, Status::STATE_PREEMPTED, Step::STATE_PREEMPTED);
    Filed migrating(d, "vr.3", {"vr-b"}, Status::STATE_RUNNING, Step::STATE_MIGRATE_RUNNING);
    // Drops whatever filing the three steps has recorded, so the next comparison sees only the
    // commands caused by the request.
    d.calls.clear();
    EXPECT_EQ(1, verifyRequest("vr-rm", {"vr-a", "vr-b", "vr-a", "vr-nowhere"}));
    // Three steps are filed but only two commands go out. vr.1 runs on both machines and vr-a is
    // listed twice, so sending one command per machine or per list entry would give more. The
    // unknown host is logged and does not end the walk.
    EXPECT_EQ("cmd:55 cmd:55", d.calls.joined());
    EXPECT_NE(std::string::npos, log.text().find("Cannot verify with unknown machine vr-nowhere.\n"));
    // Taken after the successful request, so the last check covers just the two that are turned
    // away.
    const int refs = live.ss->display_ref();

    d.calls.clear();
    // Cut lists, and senders other than the resource manager, get nothing.
    EXPECT_EQ(-99, verifyRequest("vr-rm", {"vr-a"}, 2));
    EXPECT_EQ(-99, verifyRequest("vr-a", {"vr-a"}));
    EXPECT_EQ("", d.calls.joined());
    EXPECT_EQ(refs, live.ss->display_ref());
}

namespace {
// Names and versions travel as two separate lists matched by position. Nothing is returned, so the
// tests look at the machines and the daemon afterwards.
void versions(const char* peer, std::vector<std::string> names, std::vector<int> vs, bool cut = false) {
    exchange<ForwardStartdInfoInboundTransaction>(peer, 238, [&](QvStream& client) {
        Vector<string> n(0, 5);
        for (auto& s : names) n.insert(string(s.c_str()));
        Vector<int> v(0, 5);
        for (int x : vs) v.insert(x);
        client.route(n);
        if (!cut) client.route(v);
        client.endofrecord(TRUE);
    });
}
}  // namespace

TEST(ForwardStartdInfo, ChangedVersionsAreStoredAndWakeTheWaitingStart) {
    LogCapture log(D_ALWAYS | 0x100000);
    RecordingDaemon d;
    d.setResourceManagerQueue(new MachineQueue(), Machine::get_machine("fs-rm"));
    // Gives fv-b the very version that the message will carry, so it takes the unchanged path
    // while fv-a takes the changed one.
    Machine::get_machine("fv-b")->setVersion(220);
    bool woke = false, waiting = false;
    d.is_query_on_way = 1;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> w(d.startd_upd_mtx);
        waiting = true;
        // The limit of 30 seconds turns a missing wake-up into a failed check on woke instead of a
        // test that hangs.
        woke = d.startd_upd_cond.wait_for(w, std::chrono::seconds(30)) == std::cv_status::no_timeout;
    });
    // The waiter holds the mutex from setting the flag until it waits.
    for (bool in = false; !in; std::this_thread::yield()) {
        // The flag is read under the same mutex. It can be seen as true only once the waiter has
        // given the mutex up inside wait_for, so the message below cannot send its broadcast too
        // early.
        std::lock_guard<std::mutex> g(d.startd_upd_mtx);
        in = waiting;
    }
    // Three names with two versions: fv-c has no partner in the second list and is skipped, while
    // the two before it are still handled.
    versions("fs-rm", {"fv-a", "fv-b", "fv-c"}, {238, 220});
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(238, Machine::get_machine("fv-a")->getLastKnownVersion());
    EXPECT_EQ(220, Machine::get_machine("fv-b")->getLastKnownVersion());
    EXPECT_EQ(0, d.is_query_on_way);
    EXPECT_NE(std::string::npos, log.text().find("mach fv-b protocol version is not changed from last Tx: 220.\n"));
    EXPECT_NE(std::string::npos, log.text().find("fv-c; skipped"));

    // Nothing changed: no broadcast, but the query is over.
    log.take();
    // Set again because the first message ended the query. The next one must end it too, although
    // it brings the version already stored.
    d.is_query_on_way = 1;
    versions("fs-rm", {"fv-a"}, {238});
    EXPECT_EQ(0, d.is_query_on_way);
    EXPECT_EQ(std::string::npos, log.text().find("broadcast")) << log.text();
    // An empty list, a cut one or another sender changes nothing.
    d.is_query_on_way = 1;
    versions("fs-rm", {}, {});
    versions("fs-rm", {"fv-a"}, {100}, true);
    // 100 differs from the stored 238, so applying the cut message or this one from the wrong
    // sender would be visible. The query also stays open, since none of the three counts as its
    // answer.
    versions("fv-a", {"fv-a"}, {100});
    EXPECT_EQ(1, d.is_query_on_way);
    EXPECT_EQ(238, Machine::get_machine("fv-a")->getLastKnownVersion());
}

namespace {
// A wake-up answer for step id naming the failed hosts; cut drops the count.
void powerAnswer(const char* peer, const char* id, std::vector<std::string> failed, bool cut = false) {
    exchange<ChgPowerStateCmdInboundTransaction>(peer, 238, [&](QvStream& client) {
        string sid(id);
        client.route(sid);
        int n = static_cast<int>(failed.size());
        // The record holds the step id, the number of failed hosts, their names and then one state
        // per name. A cut answer ends after the id when no hosts are given.
        if (!cut) client.route(n);
        for (auto& h : failed) {
            string s(h.c_str());
            client.route(s);
        }
        for (size_t i = 0; !cut && i < failed.size(); ++i) {
            int state = 1;
            client.route(state);
        }
        client.endofrecord(TRUE);
    });
}
}  // namespace

// goingon shows the outcome: 1 after an answer that names no failed host, 0 after one that names
// some or that cannot be read.
TEST(ChgPowerStateCmd, OnlyAnAnswerWithoutFailedHostsWakesTheStep) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    d.setResourceManagerQueue(new MachineQueue(), Machine::get_machine("pw-rm"));
    Filed f(d, "pw.1", {"pw-a"}, Status::STATE_PENDING, Step::STATE_PENDING);
    const int refs = f.ss->display_ref();
    powerAnswer("pw-rm", "pw.1.0", {});
    EXPECT_EQ(1, f.step->goingon());
    powerAnswer("pw-rm", "pw.1.0", {"pw-a", "pw-b"});
    EXPECT_EQ(0, f.step->goingon());
    // Set by hand because the answer before left it at 0. Without this the check after the cut
    // answer would pass even if that answer did nothing.
    f.step->goingon(1);
    powerAnswer("pw-rm", "pw.1.0", {}, true);
    EXPECT_EQ(0, f.step->goingon());
    EXPECT_NE(std::string::npos, log.text().find("Failed to receive host list size, reject the job.\n"));
    // Others may not wake it; an unknown step is only logged.
    powerAnswer("pw-a", "pw.1.0", {});
    EXPECT_EQ(0, f.step->goingon());
    powerAnswer("pw-rm", "pw.9.0", {});
    EXPECT_NE(std::string::npos, log.text().find("Unable to find step pw.9.0.\n"));
    // Compared over the whole test, so accepted, failed, cut, foreign and unknown answers together
    // must leave no step reference behind.
    EXPECT_EQ(refs, f.ss->display_ref());
}
