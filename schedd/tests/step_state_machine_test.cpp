// The step state machine: every handler cell, the transitions it makes and
// the follow-up after a change.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "thread/tests/LogCapture.h"
#include "RecordingDaemon.h"
#include "schedd/RkJob.h"

using namespace scheddtest;

namespace {

// Stands for "unchanged" in a table row, so a row names just what its report alters. The test
// turns it back into the starting value: STATE_PENDING for the machine, the cell's own state for
// the step. The marker must never equal a real state code.
constexpr int Same = -1;

// The defaults make an empty Expect{} mean that nothing changes, nothing is called and no message
// reaches the step. The calls are one blank-separated string compared as a whole, so a row fixes
// their order as well as their presence.
struct Expect {
    int machine = Same;  // the machine's filed status afterwards
    int step = Same;     // the step's state afterwards
    std::string calls;
    std::string messages;
};

typedef Status::state_code R;
typedef Step::state_code S;

// The shared rule of the six terminal reports.
Expect terminal(R r, bool inter) {
    // The job class decides most rows. After STATE_VACATED a batch machine is filed as STATE_IDLE
    // with a "vacate" call, while an interactive one is filed as STATE_REMOVED with "remove" and
    // its message passed on. A rejected batch step is the one case here that also moves the step.
    switch (r) {
        case Status::STATE_COMPLETED: return {Status::STATE_COMPLETED, Same, "complete", ""};
        case Status::STATE_REJECTED:
            return inter ? Expect{Status::STATE_REMOVED, Same, "remove", "from-startd"}
                         : Expect{Status::STATE_IDLE, Step::STATE_REJECT_PENDING, "reject:0", ""};
        case Status::STATE_REMOVED: return {Status::STATE_REMOVED, Same, "remove", inter ? "from-startd" : ""};
        // A machine that is down keeps its filed status for both classes; only the follow-up call
        // and the message differ.
        case Status::STATE_MACHINE_DOWN:
            return inter ? Expect{Same, Same, "remove", "from-startd"} : Expect{Same, Same, "vacate", ""};
        case Status::STATE_VACATED:
            return inter ? Expect{Status::STATE_REMOVED, Same, "remove", "from-startd"}
                         : Expect{Status::STATE_IDLE, Same, "vacate", ""};
        case Status::STATE_CANCELED: return {Status::STATE_REMOVED, Same, "remove", ""};
        default: return {};
    }
}

// This test and the next compare enum positions, so they depend on the declaration order of
// Status::state_code. A code inserted between the two ends would be counted in without any change
// here, and terminal() would answer it with an empty row.
bool terminalReport(R r) { return r >= Status::STATE_COMPLETED && r <= Status::STATE_CANCELED; }
bool active(R r) { return r >= Status::STATE_PENDING && r <= Status::STATE_RUNNING; }

// The abort of a migration whose abort order is not under way.
std::string aborted(const char* pending) {
    // The argument is the action that the abort leaves pending on the step. For example
    // aborted("vacate") gives "mAbort vacate mEnd:3 mEnd:8 mRemove mCompleteCmd".
    return std::string("mAbort ") + pending + " mEnd:3 mEnd:8 mRemove mCompleteCmd";
}

// What the migration handlers mark before their closing calls.
Expect migrationEnd(R r, bool inter) {
    // Unlike terminal(), the removing rows name no "remove" call, because the abort or termination
    // appended by the caller follows instead. STATE_COMPLETED is handled by the callers before the
    // result matters, and STATE_REJECTED falls to the default, so it marks nothing.
    switch (r) {
        case Status::STATE_REMOVED: return {Status::STATE_REMOVED, Same, "", inter ? "from-startd" : ""};
        case Status::STATE_MACHINE_DOWN:
            return inter ? Expect{Same, Same, "", "from-startd"} : Expect{Same, Same, "vacate", ""};
        case Status::STATE_VACATED:
            return inter ? Expect{Status::STATE_REMOVED, Same, "", "from-startd"}
                         : Expect{Status::STATE_IDLE, Same, "", ""};
        case Status::STATE_CANCELED: return {Status::STATE_REMOVED, Same, "", "Quarvel"};
        default: return {};
    }
}

std::string join(std::string a, const std::string& b) {
    // An empty side must not leave a stray blank, since the joined text is compared exactly with
    // the recorded calls.
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

// What each handler does with each report, cell by cell; unlisted cells change nothing.
Expect expected(S s, R r, bool inter) {
    const bool batch = !inter;
    switch (s) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED:
            // A waiting step does not use the shared terminal rule: the filed machine status stays
            // as it was, even when the step is to be removed. For a batch job a rejection or
            // vacate changes nothing at all here.
            if (r == Status::STATE_REMOVED) return {Same, Same, "remove", ""};
            if ((r == Status::STATE_REJECTED || r == Status::STATE_VACATED) && inter) return {Same, Same, "remove", ""};
            return {};
        case Step::STATE_PENDING:
            // An interactive step skips STATE_STARTING and runs as soon as its machine is ready,
            // with the "api" call ahead of the manager's. A batch step is only written with
            // "spool" and waits for a running report.
            if (r == Status::STATE_READY)
                return inter ? Expect{Status::STATE_READY, Step::STATE_RUNNING, "api cm:3 mail:4 spool", ""}
                             : Expect{Status::STATE_READY, Step::STATE_STARTING, "spool", ""};
            // STATE_SOME_RUNNING is filed as STATE_RUNNING, so both reports share a row. For an
            // interactive job only the machine's status moves here; the step is left alone.
            if (r == Status::STATE_SOME_RUNNING || r == Status::STATE_RUNNING)
                return inter ? Expect{Status::STATE_RUNNING, Same, "", ""}
                             : Expect{Status::STATE_RUNNING, Step::STATE_RUNNING, "cm:3 mail:4 spool", ""};
            return terminalReport(r) ? terminal(r, inter) : Expect{};
        case Step::STATE_STARTING:
            if (r == Status::STATE_SOME_RUNNING || r == Status::STATE_RUNNING)
                return inter ? Expect{Status::STATE_RUNNING, Same, "", ""}
                             : Expect{Status::STATE_RUNNING, Step::STATE_RUNNING, "cm:3 mail:4 spool", ""};
            return terminalReport(r) ? terminal(r, inter) : Expect{};
        case Step::STATE_RUNNING:
            // This has to come before the shared rule, which files the same status for a cancel
            // but gives no message. While running, a cancel adds a message for both job classes.
            if (r == Status::STATE_CANCELED) return {Status::STATE_REMOVED, Same, "remove", "Quarvel"};
            return terminalReport(r) ? terminal(r, inter) : Expect{};
        case Step::STATE_COMPLETE_PENDING:
            // A report that the machine is still active, or preempted, makes the handler issue the
            // pending order again without touching the filed status. The reject, remove and vacate
            // states below follow the same pattern with their own order.
            if (active(r) || r == Status::STATE_PREEMPTED) return {Same, Same, "complete", ""};
            return terminalReport(r) ? terminal(r, inter) : Expect{};
        case Step::STATE_REJECT_PENDING:
            if (active(r) || r == Status::STATE_PREEMPTED) return {Same, Same, "reject:0", ""};
            // Completion is filed as STATE_IDLE for both job classes here. In STATE_VACATE_PENDING
            // the same report removes an interactive job, so the two states cannot share a row.
            if (r == Status::STATE_COMPLETED) return {Status::STATE_IDLE, Same, "reject:0", ""};
            if (r == Status::STATE_REJECTED || r == Status::STATE_VACATED)
                return inter ? Expect{Status::STATE_REMOVED, Same, "remove", "from-startd"}
                             : Expect{Status::STATE_IDLE, Same, "reject:0", ""};
            if (r == Status::STATE_REMOVED || r == Status::STATE_CANCELED) return {Status::STATE_REMOVED, Same, "remove", ""};
            if (r == Status::STATE_MACHINE_DOWN)
                return inter ? Expect{Same, Same, "remove", "from-startd"} : Expect{Same, Same, "reject:0", ""};
            return {};
        case Step::STATE_REMOVE_PENDING:
            // Once removal is pending, each of these endings is filed as STATE_REMOVED, and no
            // machine message is passed on, not even for an interactive job.
            if (r == Status::STATE_COMPLETED || r == Status::STATE_REJECTED || r == Status::STATE_REMOVED ||
                r == Status::STATE_VACATED || r == Status::STATE_CANCELED)
                return {Status::STATE_REMOVED, Same, "remove", ""};
            if (active(r) || r == Status::STATE_MACHINE_DOWN || r == Status::STATE_PREEMPTED) return {Same, Same, "remove", ""};
            return {};
        case Step::STATE_VACATE_PENDING:
            if (active(r) || r == Status::STATE_PREEMPTED) return {Same, Same, "vacate", ""};
            if (r == Status::STATE_COMPLETED || r == Status::STATE_REJECTED || r == Status::STATE_VACATED)
                return inter ? Expect{Status::STATE_REMOVED, Same, "remove", "from-startd"}
                             : Expect{Status::STATE_IDLE, Same, "vacate", ""};
            if (r == Status::STATE_REMOVED || r == Status::STATE_CANCELED) return {Status::STATE_REMOVED, Same, "remove", ""};
            if (r == Status::STATE_MACHINE_DOWN)
                return inter ? Expect{Same, Same, "remove", "from-startd"} : Expect{Same, Same, "vacate", ""};
            return {};
        case Step::STATE_PREEMPTED:
            // The status is filed exactly as reported, and the step moves on without any call. It
            // goes through STATE_RESUME_PENDING because resuming may have to wait for other
            // machines.
            if (r == Status::STATE_PENDING || r == Status::STATE_READY) return {r, Step::STATE_RESUME_PENDING, "", ""};
            if (r == Status::STATE_SOME_RUNNING || r == Status::STATE_RUNNING)
                return {Status::STATE_RUNNING, Step::STATE_RUNNING, "cmResume:3<22 spool", ""};
            return terminalReport(r) ? terminal(r, inter) : Expect{};
        case Step::STATE_PREEMPT_PENDING:
            // A ready report during preemption is filed for a batch job only; an interactive one
            // ignores it entirely.
            if (r == Status::STATE_READY) return batch ? Expect{Status::STATE_READY, Same, "spool", ""} : Expect{};
            if (r == Status::STATE_PREEMPTED) return {Status::STATE_PREEMPTED, Step::STATE_PREEMPTED, "cm:20 spool", ""};
            return terminalReport(r) ? terminal(r, inter) : Expect{};
        case Step::STATE_RESUME_PENDING:
            if (r == Status::STATE_PENDING) return {Status::STATE_PENDING, Step::STATE_PENDING, "cm:1 spool", ""};
            // The step passes through STATE_PENDING and starts again within one report. The calls
            // are those of the PENDING row set inside "cm:1 ... spool": for a batch job "spool"
            // inside it gives "cm:1 spool spool".
            if (r == Status::STATE_READY)
                return inter ? Expect{Status::STATE_READY, Step::STATE_RUNNING, "cm:1 api cm:3 mail:4 spool spool", ""}
                             : Expect{Status::STATE_READY, Step::STATE_STARTING, "cm:1 spool spool", ""};
            if (r == Status::STATE_SOME_RUNNING || r == Status::STATE_RUNNING)
                return {Status::STATE_RUNNING, Step::STATE_RUNNING, "cmResume:3<22 spool", ""};
            return terminalReport(r) ? terminal(r, inter) : Expect{};
        case Step::STATE_MIGRATE_PENDING:
        case Step::STATE_MIGRATE_RUNNING: {
            if (r == Status::STATE_COMPLETED) return {Status::STATE_COMPLETED, Same, aborted("complete") + " store", ""};
            Expect e = migrationEnd(r, inter);
            if (r == Status::STATE_REMOVED || r == Status::STATE_MACHINE_DOWN || r == Status::STATE_VACATED ||
                r == Status::STATE_CANCELED) {
                // The abort leaves a removal pending for every interactive ending listed here, and
                // for batch only when removed or canceled. A batch machine that is down therefore
                // expects "vacate mAbort vacate mEnd:3 mEnd:8 mRemove mCompleteCmd store".
                const bool removing = inter || r == Status::STATE_REMOVED || r == Status::STATE_CANCELED;
                e.calls = join(e.calls, aborted(removing ? "remove" : "vacate"));
            }
            // The step is stored after every report in these states, so even one that changes
            // nothing, such as STATE_READY, expects "store".
            e.calls = join(e.calls, "store");
            return e;
        }
        case Step::STATE_MIGRATE_PAUSED:
            // Only STATE_RUNNING resumes a paused migration; STATE_SOME_RUNNING falls through to
            // the empty row.
            if (r == Status::STATE_RUNNING) return {Status::STATE_RUNNING, Same, "mHandleResume store", ""};
            if (r == Status::STATE_COMPLETED) return {Status::STATE_COMPLETED, Same, "mSendResume complete", ""};
            // The shared terminal rule still applies, but the resume must be sent first. A vacated
            // batch machine gives "mSendResume vacate". STATE_REJECTED is left out and changes
            // nothing.
            if (r == Status::STATE_REMOVED || r == Status::STATE_MACHINE_DOWN || r == Status::STATE_VACATED) {
                Expect e = terminal(r, inter);
                e.calls = join("mSendResume", e.calls);
                return e;
            }
            if (r == Status::STATE_CANCELED) return {Status::STATE_REMOVED, Same, "mSendResume remove", "Quarvel"};
            return {};
        case Step::STATE_MIGRATE_TERMINATING: {
            // Termination is checked after every report, whatever it was, so each row ends in
            // "mTerminate store". Completion is filed here because migrationEnd() has no row for
            // it.
            Expect e = r == Status::STATE_COMPLETED ? Expect{Status::STATE_COMPLETED, Same, "", ""} : migrationEnd(r, inter);
            e.calls = join(e.calls, "mTerminate store");
            return e;
        }
        default: return {};
    }
}

// The list is kept by hand: a state missing from it is not tested. Final and held states are
// included although expected() gives them the empty row, which proves that late reports leave them
// alone.
const S allStepStates[] = {
    Step::STATE_IDLE, Step::STATE_PENDING, Step::STATE_STARTING, Step::STATE_RUNNING, Step::STATE_COMPLETE_PENDING,
    Step::STATE_REJECT_PENDING, Step::STATE_REMOVE_PENDING, Step::STATE_VACATE_PENDING, Step::STATE_COMPLETED,
    Step::STATE_REJECTED, Step::STATE_REMOVED, Step::STATE_VACATED, Step::STATE_CANCELED, Step::STATE_NOTRUN,
    Step::STATE_TERMINATED, Step::STATE_UNEXPANDED, Step::STATE_SUBMISSION_ERR, Step::STATE_HOLD,
    Step::STATE_DEFERRED, Step::STATE_NOTQUEUED, Step::STATE_PREEMPTED, Step::STATE_PREEMPT_PENDING,
    Step::STATE_RESUME_PENDING, Step::STATE_MIGRATE_PENDING, Step::STATE_MIGRATE_RUNNING,
    Step::STATE_MIGRATE_PAUSED, Step::STATE_MIGRATE_TERMINATING,
};

}  // namespace

TEST(StepStateMachine, EveryHandlerCellForBatchAndInteractiveJobs) {
    int number = 0;
    for (bool inter : {false, true}) {
        for (S s : allStepStates) {
            // The codes are walked by number, so reports that no handler lists are tried too and
            // must fall to the empty rows.
            for (int code = Status::STATE_IDLE; code <= Status::STATE_MIGRATE_TERMINATING; ++code) {
                const R r = static_cast<R>(code);
                SCOPED_TRACE(::testing::Message() << (inter ? "interactive" : "batch") << " step "
                                                  << Step::stateName(s) << " report " << Status::stateName(r));
                RecordingDaemon d;
                // A new daemon and a new job number for each cell keep calls, events and messages
                // of one cell out of the next.
                StepRig rig(d, ++number, inter ? Job::INTERACTIVE : Job::BATCH, {"sm-a"}, Status::STATE_PENDING, s);
                Status* st = rig.status(0);
                // The planted text shows whether a handler copies the machine's messages to the
                // step: it appears there only in the rows that expect "from-startd".
                st->setMessage(Status::MSG_ERROR, string("from-startd"));
                // Reports that come through jobStatusCommand have their record filed by it. The
                // test calls updateJobStatus directly, so it files the record itself.
                rig.ss->setCompletionRecord(0, st);
                EXPECT_EQ(1, d.updateJobStatus(rig.ss, r, 0));
                const Expect e = expected(s, r, inter);
                EXPECT_EQ(e.machine == Same ? Status::STATE_PENDING : e.machine, st->state());
                EXPECT_EQ(e.step == Same ? s : e.step, rig.step->state());
                EXPECT_EQ(e.calls, d.calls.joined());
                string msgs;
                EXPECT_STREQ(e.messages.c_str(), rig.step->getMessages(msgs).c_str());
                // One event per change of state, none without one.
                EXPECT_EQ(rig.step->state() != s ? 1u : 0u, d.eventCount());
            }
        }
    }
}
