/*
 * Turns a central manager's report of failed machines into status changes on the live step and
 * answers it with one int. do_command reads the step id and the machine names, finds and locks the
 * step, and lets updateStatusObjects mark the statuses and choose the answer. The marks are made
 * and queued for storage before the answer goes out, so undo can restore them from the copies in
 * saved_ when sending fails. The step reference and lock are held until the follow-up to the
 * answer is finished.
 */
#include "schedd/MachineFailureInboundTransaction.h"

#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/LogText.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "MachineFailureInboundTx";
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

// Reads one tagged element; null when it could not be read.
Element* readElement(QvStream& s) {
    Element* e = nullptr;
    return Element::route_decode(s, e) ? e : nullptr;
}
}  // namespace

MachineFailureInboundTransaction::~MachineFailureInboundTransaction() {
    // The copies are owned here, while the entries of changed_status stay with the step.
    // do_command sets ss to null after releasing its reference, so the reference is not released
    // twice.
    for (Status* s : saved_) delete s;
    if (ss != nullptr) ss->rel_stepRef(Label);
}

int MachineFailureInboundTransaction::commandFilter() {
    QvCluster* c = QvConfig::this_cluster;
    if (c != nullptr && c->isScaleAcrossMain()) return 0;
    return InboundCmTransAction::commandFilter();
}

// The first loop only collects, the second changes, so one name that does not belong to the step
// refuses the whole list with nothing touched. With A running and B already terminated, A alone is
// marked and the result is 1; with both terminated it is -2; with an unknown C it is -1, even if A
// was collected before it.
int MachineFailureInboundTransaction::updateStatusObjects() {
    Status* firstStatus = nullptr;
    for (int i = 0; i < failed_machs.size(); ++i) {
        QvMachine* m = QvMachine::get_machine(failed_machs[i].c_str());
        Status* s = m != nullptr ? step->machineStatus(*m) : nullptr;
        if (s == nullptr) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", failed_machs[i].c_str(),
                     sid.c_str());
            changed_status.clear();
            first_rk = nullptr;
            return -1;
        }
        if (!s->isTerminated() && s->state() != Status::STATE_IDLE && s->state() != Status::STATE_UNINITIALIZED) {
            changed_status.insert(s);
            // Overwritten on each match, so despite their names first_rk and firstStatus end at
            // the last status collected.
            first_rk = m;
            firstStatus = s;
        }
    }
    for (int i = 0; i < changed_status.size(); ++i) {
        // The copy has to be taken before the state is overwritten, and in the same order, because
        // undo pairs both lists by index.
        Status* copy = new Status();
        copy->update(*changed_status[i]);
        saved_.push_back(copy);
        changed_status[i]->state(Status::STATE_MACHINE_DOWN);
    }
    // An empty machine list ends here as well. Past this line firstStatus is set.
    if (changed_status.size() == 0) return -2;
    string text("The following machines failed while attempting to run the job step:\n");
    // Names every machine received, including those whose status was left as it was.
    for (int i = 0; i < failed_machs.size(); ++i) text += string("\t") + failed_machs[i] + string("\n");
    firstStatus->setMessage(Status::MSG_ERROR, text);
    // Stored with the flag before the answer, so a restart replays the
    // failure that the state machine did not see yet.
    StepVars& vars = step->getStepVars();
    vars.flags(vars.flags() | StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE);
    if (RkDaemon* d = theDaemon()) d->updateJobQueue(step);
    return 1;
}

void MachineFailureInboundTransaction::undo() {
    for (int i = 0; i < changed_status.size() && i < static_cast<int>(saved_.size()); ++i)
        changed_status[i]->update(*saved_[i]);
}

void MachineFailureInboundTransaction::do_command() {
    const char* peer = machine != nullptr ? machine->name().c_str() : "";
    stream->decode();
    Element* e = readElement(*stream);
    if (e == nullptr) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", peer);
        // Without a readable id or list no answer is sent at all; the zero status is the sole
        // result.
        status_ = 0;
        return;
    }
    e->to_string(sid);
    Element::discard(e);
    dprintfx(D_COMMAND, "@@@ MACHINE_FAILURE received from CM stepid %s\n", sid.c_str());
    dprintfx(D_DAEMON, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", sid.c_str(), peer);
    e = readElement(*stream);
    const int listOk = e != nullptr && e->to_vector(failed_machs);
    Element::discard(e);
    if (!listOk) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", peer);
        status_ = 0;
        return;
    }
    dprintfx(D_DAEMON, "MACH_FAILURE: Received %d failed machines:", failed_machs.size());
    for (int i = 0; i < failed_machs.size(); ++i) dprintfx(D_DISPLAY | D_DAEMON, " %s", failed_machs[i].c_str());
    dprintfx(D_DISPLAY | D_DAEMON, "\n");

    RkDaemon* d = theDaemon();
    ss = d != nullptr ? d->findStep(sid, Label) : nullptr;
    // Stays -1 when the daemon, the record or its step is not found, the same answer as for a
    // machine without a status.
    int ack = -1;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", logText(sid).c_str());
    } else {
        dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", sid.c_str());
        ss->Lock(Label);
        step = ss->step();
        if (step == nullptr) {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Could not find corresponding step for %s.\n", sid.c_str());
        } else {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", sid.c_str());
            ack = updateStatusObjects();
        }
    }
    const int sent = sendAnswer(ack);
    if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", sid.c_str());
    // A positive answer comes only from updateStatusObjects, so d, ss and step are known to be set
    // here.
    if (ack > 0) {
        if (sent) d->jobStatusCommand(first_rk, ss);
        else undo();
        // The failure was either handed on or taken back, so in both cases nothing is pending and
        // the queue is written again without the flag.
        StepVars& vars = step->getStepVars();
        vars.flags(vars.flags() & ~StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE);
        d->updateJobQueue(step);
    }
    status_ = 1;
    if (ss != nullptr) {
        ss->UnLock(Label);
        ss->rel_stepRef(Label);
        ss = nullptr;
    }
}
