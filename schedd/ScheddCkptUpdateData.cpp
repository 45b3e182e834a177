/*
 * Applies a received checkpoint update to the schedd's step and passes the news on. runProcessData
 * finds and locks the step, then processData dispatches to the handlers here, which count on that
 * lock and on schedd_step being set. Each handler changes the step, informs the central manager,
 * requester or machines as the event requires, and stores the step's status. The marks on the step
 * (command port, command type, start time) say whom to tell, so they are cleared only after the
 * messages that need them.
 */
#include "schedd/ScheddCkptUpdateData.h"

#include "api/common/CkptParms.h"
#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddCkptParms.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

namespace {
constexpr const char* UpdateLabel = "ScheddCkptUpDate";

// Gates the casts to RkStep and the work held back during a checkpoint.
bool productStep(Step* step) { return step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_ZELMAR_JOB); }
}  // namespace

ScheddCkptUpdateData::~ScheddCkptUpdateData() = default;

// One of the two pointers must be set; runProcessData makes sure of it before dispatching.
RkDaemon& ScheddCkptUpdateData::d() const { return daemon != nullptr ? *daemon : *RkDaemon::theRkDaemon; }

int ScheddCkptUpdateData::runProcessData() {
    if (daemon == nullptr) daemon = RkDaemon::theRkDaemon;
    if (daemon == nullptr) return -1;
    schedd_step = daemon->findStep(stepId, UpdateLabel);
    if (schedd_step == nullptr) {
        dprintfx(D_ALWAYS, "Checkpoint update (%s): Step %s not found.\n", eventName(), stepId.c_str());
        return -1;
    }
    schedd_step->Lock(UpdateLabel);
    const int rc = processData(schedd_step->step());
    schedd_step->UnLock(UpdateLabel);
    // The reference goes after the unlock, since releasing it first could free the step whose lock
    // is still held.
    schedd_step->rel_stepRef(UpdateLabel);
    schedd_step = nullptr;
    return rc;
}

bool ScheddCkptUpdateData::requestCkpt(Step* step) {
    bool ok = true;
    string why;
    if (step->getStepVars().checkpoint == StepVars::CHECKPOINT_NO) {
        dprintfToBuf(why, 1,
                     "Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job "
                     "step.\n",
                     stepId.c_str());
        dprintfx(D_ALWAYS, "%s", why.c_str());
        ok = false;
    }
    // Both tests run, so a step that is disabled and already checkpointing gets both reasons
    // logged.
    if (step->checkpointing() == 1) {
        string busy;
        dprintfToBuf(busy, 1, "Request to checkpoint job step %s is ignored because the job is checkpointing.\n",
                     stepId.c_str());
        dprintfx(D_ALWAYS, "%s", busy.c_str());
        why += busy;
        ok = false;
    }
    if (!ok) dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", stepId.c_str(), why.c_str());
    return ok;
}

int ScheddCkptUpdateData::processCkptStart(Step* step) {
    // A refused request touches nothing: the base would record a start.
    if (event == CKPT_REQUEST && okayToCkpt == 0) return 1;
    const int rc = CkptUpdateData::processCkptStart(step);
    if (event == CKPT_REQUEST) {
        // The event is rewritten before sendToCM, so the central manager sees a plain start, not a
        // request.
        event = CKPT_START;
        send_ack = true;
        if (schedd_step != nullptr) scheddckpt::sendCkptJobCmd(d(), schedd_step, CkptStartingJobCmd);
    }
    scheddckpt::sendToCM(d(), this);
    if (step->dispatchAccumCkptTime() > 0) d().storeCompleteStepStatus(step, step->state());
    return rc;
}

void ScheddCkptUpdateData::heldBackAction() {
    // Removal wins when both are pending.
    RkStep* rk = static_cast<RkStep*>(schedd_step->step());
    if (rk->removePending()) d().removeStep(schedd_step, nullptr);
    else if (rk->flushPending()) d().vacateStep(schedd_step, nullptr);
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
    step->messages(errorMsg);
    // Must precede ckptCmdPort(-1): a port below 0 means nobody waits, and the requester would
    // hear nothing.
    if (schedd_step != nullptr) scheddckpt::sendToRequester(d(), schedd_step, this);
    const int started = step->ckptStartTime();
    step->ckptCmdPort(-1);
    step->checkpointing(0);
    step->ckptCmdType(0);
    // The central manager hears of the failure only if a start had been recorded.
    if (started != 0) {
        scheddckpt::sendToCM(d(), this);
        step->ckptStartTime(0);
    }
    d().storeCompleteStepStatus(step, step->state());
    if (productStep(step) && schedd_step != nullptr) {
        static_cast<RkStep*>(step)->vacatePending(false);
        heldBackAction();
    }
    return 0;
}

int ScheddCkptUpdateData::processCkptEnd(Step* step) {
    const int rc = CkptUpdateData::processCkptEnd(step);
    // Kept in a local because the step's own mark is reset to 0 before the last test of the type.
    const int type = step->ckptCmdType();
    if (returnCode == 0) step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT);
    step->messages(errorMsg);
    if (type == CkptParms::CKPT_AND_HOLD && returnCode == 0) step->setUserHold(1);
    if (schedd_step == nullptr) return rc;
    scheddckpt::sendToRequester(d(), schedd_step, this);
    if (scheddckpt::sendCkptJobCmd(d(), schedd_step, CkptCompleteJobCmd) != 0) return -1;
    step->ckptCmdPort(-1);
    step->ckptCmdType(0);
    scheddckpt::sendToCM(d(), this);
    d().storeCompleteStepStatus(step, step->state());
    if (productStep(step)) {
        RkStep* rk = static_cast<RkStep*>(step);
        // After a successful checkpoint of another type, a pending removal or vacate is not
        // started here.
        if (returnCode != 0 || type == CkptParms::CKPT_AND_CONTINUE) heldBackAction();
        if (rk->completePending()) d().completeStep(schedd_step, rk->completeState());
    }
    return rc;
}
