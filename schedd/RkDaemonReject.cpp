// Rejection of a step: off its machines, counted, and back to idle until the
// rejection limit holds or cancels it.
#include <strings.h>

#include <cstring>

#include "config/QvConfigReader.h"
#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

namespace {

// Takes a rejected step back to idle, or holds or cancels it once its reject count reaches the
// configured limit. rejectStep records a machine's reason and leaves the rest to sendRejectOrders,
// which goes past the vacate orders only when sendCommandsResult returns nonzero. scheddRejectStep
// sends no vacate orders and raises the count itself. Jobs of outside schedulers are exempt from
// the limit in sendRejectOrders, which is what this test decides; a job without a scheduler id
// counts as the daemon's own.
bool ownScheduler(Step* step) {
    Job* j = step->job();
    const char* id = j != nullptr ? j->schedulerId().c_str() : "";
    return *id == '\0' || strcmp(id, RkDaemon::OwnSchedulerId) == 0;
}

QvHoldType holdKind(RkDaemon& d) {
    return d.getHoldType() == QvNetProcess::SYSHOLD ? QV_HOLD_SYSTEM : QV_HOLD_USER;
}

string limitText(ScheddStep* ss, bool hold) {
    string text;
    if (hold)
        dprintfToBuf(text, 1, "Step %s is put in hold because it has been rejected %d time(s).", ss->ssid().c_str(),
                     ss->getRejectCount());
    else
        dprintfToBuf(text, 1, "Step %s is canceled because it has been rejected %d time(s).", ss->ssid().c_str(),
                     ss->getRejectCount());
    return text;
}

// The mark is set only for steps whose accounting bits include the lowest bit or ACCTING_DETAIL.
void markOnceVacated(RkStep* step) {
    if ((step->getAcctingBits() & (1 | Step::ACCTING_DETAIL)) != 0)
        step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_ONCE_VACATED);
}

}  // namespace

void RkDaemon::readRejectLimit() {
    // A negative limit, the default, turns the check off, as both users test for max >= 0. With a
    // limit of 3 the step is held or canceled once its count is 3; with 0 the first rejection is
    // enough.
    const int max = QvConfigReader::getInt("STEP_REJECT_LIMIT", -1);
    string action = QvConfigReader::getString("STEP_REJECT_LIMIT_ACTION");
    bool hold = true;
    RejectHoldType type = USERHOLD;
    // An unset action and USER_HOLD both keep the defaults above, and so does an invalid one after
    // its message.
    if (action.length() == 0 || strcasecmp(action.c_str(), "USER_HOLD") == 0) {
    } else if (strcasecmp(action.c_str(), "SYSTEM_HOLD") == 0) {
        type = SYSHOLD;
    } else if (strcasecmp(action.c_str(), "CANCEL") == 0) {
        hold = false;
    } else {
        dprintfx(D_ALWAYS, "%s: STEP_REJECT_LIMIT_ACTION = %s is not valid; USER_HOLD is used.\n", myName(), action.c_str());
    }
    setRejectLimit(max, hold, type);
}

void RkDaemon::rejectStep(ScheddStep* ss, int index) {
    RkStep* step = ss->step();
    // An index outside the step's machines gives no record, and the step's messages then stay as
    // they are.
    Status* rec = index >= 0 && index < ss->machineCount() ? ss->getCompletionRecord(index) : nullptr;
    int cursor = 0;
    if (rec != nullptr && rec->firstMessage(cursor) != nullptr) {
        string old, fresh;
        step->getMessages(old);
        // The messages are cleared so that what setStepMessages adds can be read back alone for
        // the log; the earlier ones are then put back in front.
        step->clearMessages();
        setStepMessages(ss, index);
        step->getMessages(fresh);
        step->setMessages(old + fresh);
        string shown;
        for (const char* p = fresh.c_str(); *p != '\0'; ++p) {
            // Each line after the first is indented by a tab, to stand under the log entry's
            // heading.
            if (*p == '\n') shown += string("\n\t");
            else shown += string(p, 1);
        }
        string line;
        dprintfToBuf(line, 1, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: \n\t%s\n",
                     ss->ssid().c_str(), ss->getRejectCount(), shown.c_str());
        dprintfx(D_ALWAYS, "%s", line.c_str());
    }
    // Only the first machine to reject is remembered; later rejections leave it, and its name goes
    // to the central manager in sendRejectOrders.
    if (ss->getRejectMach() < 0) ss->setRejectMach(index);
    if (ss->hierarchicalPendingFlags() != HIERARCHICAL_STATE_IN) sendRejectOrders(ss);
}

void RkDaemon::sendRejectOrders(ScheddStep* ss) {
    RkStep* step = ss->step();
    if (sendCommandsResult(ss, step, VacateJobCmd, nullptr) == 0) return;
    const int max = getMaxJobReject();
    // The count is only read here, not raised.
    if (ownScheduler(step) && max >= 0 && ss->getRejectCount() >= max) {
        const bool hold = isActionHold();
        const string text = limitText(ss, hold);
        step->messages(string("\n") + text);
        if (!hold) {
            dprintfx(D_ALWAYS, "REJECT_STEP: %s\n", text.c_str());
            completeNonRestartableJob(ss, MailMaxRejects);
            // A canceled step is finished, so it must not reach the requeue below; a held one goes
            // on to it.
            return;
        }
        holdStep(ss, holdKind(*this));
        dprintfx(D_ALWAYS, "REJECT_STEP: %s\n", text.c_str());
        notifyUser(ss, MailMaxRejects, Step::STATE_REJECTED);
        // The count starts again from zero, or with a limit of 3 the next rejection would make it
        // 4 and hold the step again at once.
        ss->resetRejectCount();
    }
    // The 17 names the dispatch that ended: going idle drops its time.
    Vector<Vector<string>> nodes;
    step->getStartdNodes(nodes);
    const time_t dispatched = step->dispatched();
    const int at = ss->getRejectMach();
    // Without a valid rejecting machine the central manager is given an empty name.
    QvMachine* m = at >= 0 && at < ss->machineCount() ? ss->getQvMachine(at) : nullptr;
    string machine = m != nullptr ? m->name() : string("");
    requeueStep(ss, Step::STATE_IDLE);
    tellCM(ss, Step::STATE_REJECTED, machine, nullptr);
    if (step->ckptCmdPort() >= 0) tellCkptAPI(ss);
    markOnceVacated(step);
    updateJobQueue(step);
    string id = step->id();
    for (int i = 0; i < nodes.size(); ++i)
        if (nodes[i].size() > 0) sendHierJobCmd(id, RmStartdFilesTx, nodes[i], nullptr, dispatched, nullptr);
}

void RkDaemon::scheddRejectStep(ScheddStep* ss) {
    RkStep* step = ss->step();
    Job* job = step->job();
    // An interactive job is not tried again: its step ends as not run, without being counted or
    // requeued.
    if (job != nullptr && job->isInteractive()) {
        step->state(Step::STATE_NOTRUN);
        tellAPI(ss);
        tellCM(ss, Step::STATE_REMOVED, static_cast<QvMCluster*>(nullptr));
        return;
    }
    // The count is raised before the test, so the current rejection is included in it.
    ss->incrementRejectCount();
    const int max = getMaxJobReject();
    if (max >= 0 && ss->getRejectCount() >= max) {
        const bool hold = isActionHold();
        const string text = limitText(ss, hold);
        dprintfx(D_ALWAYS, "REJECT_STEP: %s\n", text.c_str());
        step->setMessages(string("\n") + text);
        if (!hold) {
            completeNonRestartableJob(ss, MailMaxRejects);
            return;
        }
        holdStep(ss, holdKind(*this));
        notifyUser(ss, MailMaxRejects, Step::STATE_REJECTED);
        ss->resetRejectCount();
    }
    requeueStep(ss, Step::STATE_IDLE);
    tellCM(ss, Step::STATE_REJECTED, static_cast<QvMCluster*>(nullptr));
    if (step->ckptCmdPort() >= 0) tellCkptAPI(ss);
    startPreserveStepThread(ss);
    notifyUser(ss, MailJobNotRunnable, Step::STATE_NOTRUN);
}
