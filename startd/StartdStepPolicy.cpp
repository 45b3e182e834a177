// The machine's situation policy on one step: the run policy's KILL,
// VACATE, SUSPEND and CONTINUE expressions, and the forced end of a starter
// that outlives its kill.
#include <signal.h>

#include "config/QvRunpolicy.h"
#include "sdo/BoolExpression.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace {

// The policy's four expressions, copied under the machine lock (a reread
// may replace the policy).
struct PolicyText {
    string kill = "F", vacate = "F", suspend = "F", cont = "F";
};

}  // namespace

int StartdStep::evaluate_situation(StartdMachine* machine) {
    PolicyText p;
    const bool take = machine != nullptr && !machine->lockedByThisThread();
    if (take) machine->writeLock(__PRETTY_FUNCTION__);
    if (machine != nullptr)
        if (QvRunpolicy* rp = machine->getCurrentRunpolicy()) {
            p.kill = rp->kill_expr();
            p.vacate = rp->vacate_expr();
            p.suspend = rp->suspend_expr();
            p.cont = rp->continue_expr();
        }
    // Only the expressions the step's state asks for are evaluated, each
    // under the machine lock, as START is.
    auto holds = [&](const string& text, const char* name) {
        int result = 0;
        if (evaluate_bool(text.data(), &result, this, machine) < 0) {
            if (take) machine->unLock(__PRETTY_FUNCTION__);
            throw QvError(QvError::SEVWARNING, "Can't evaluate machine boolean \"%s\"\n", name);
        }
        return result != 0;
    };
    enum { NONE, KILL, VACATE, SUSPEND, CONTINUE } act = NONE;
    if (State == STARTD_JOB_VACATED && holds(p.kill, "KILL"))
        act = KILL;
    else if (State == STARTD_JOB_SUSPENDED && holds(p.vacate, "VACATE"))
        act = VACATE;
    else if (State == STARTD_JOB_RUNNING && holds(p.suspend, "SUSPEND"))
        act = SUSPEND;
    else if (State == STARTD_JOB_SUSPENDED && holds(p.cont, "CONTINUE"))
        act = CONTINUE;
    if (take) machine->unLock(__PRETTY_FUNCTION__);

    switch (act) {
    case KILL: Flags |= STEP_FLAG_POLICY_KILL; return 1;
    case VACATE: Flags |= STEP_FLAG_POLICY_VACATE; return 1;
    case SUSPEND: suspend_order(); return 0;
    case CONTINUE: resume_order(); return 0;
    case NONE: break;
    }
    if (State == STARTD_JOB_KILLED && static_cast<int>(clock()) - StateTimer > ForceKillGrace &&
        forced_kill_at_ != StateTimer) {
        // Once per kill: a starter that got SIGKILL is gone by the next tick.
        forced_kill_at_ = StateTimer;
        if (StarterPid > 0) {
            dprintfx(D_ALWAYS, "Forcing job %s\n", id().data());
            kill_starter(SIGKILL);
        } else {
            dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
        }
    }
    return 0;
}
