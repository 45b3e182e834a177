/*
 * Turns a checkpoint order read from the stream into a reference-counted ScheddCkptParms, tests it
 * against the sender, the step's condition and the user's rights, and then either hands it to a
 * thread running ScheddCkptParms::runCkptOrder or takes back what it marked on the step. Once the
 * step is found its lock is held to the end, so the new thread, which takes the same lock, cannot
 * act on a half-checked step. A refusal after that point does not return at once: it sets a flag
 * that skips the later tests, and one common tail sends the reply, restores the marks and drops
 * the references.
 */
#include "schedd/ScheddCkptOrderInboundTransaction.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "api/common/CmdAuthentication.h"
#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddCkptParms.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {
constexpr const char* OrderLabel = "ScheddCkptOrder";

// For log lines only. The type arrives over the wire and may match no case, so the default gives
// printable text rather than a null that %s could not take.
const char* typeName(int t) {
    switch (t) {
        case CkptParms::CKPT_NONE: return "CKPT_NONE";
        case CkptParms::CKPT_AND_CONTINUE: return "CKPT_AND_CONTINUE";
        case CkptParms::CKPT_AND_TERMINATE: return "CKPT_AND_TERMINATE";
        case CkptParms::CKPT_AND_HOLD: return "CKPT_AND_HOLD";
        case CkptParms::CKPT_AND_VACATE: return "CKPT_AND_VACATE";
        case CkptParms::CKPT_AND_FLUSH: return "CKPT_AND_FLUSH";
        case CkptParms::CKPT_ABORT: return "CKPT_ABORT";
        default: return "<unknown>";
    }
}

// Steps with this flag get the special flush and vacate handling below; for other steps a flush
// order is treated like any other checkpoint order.
bool productStep(Step* s) { return s->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_ZELMAR_JOB); }
}  // namespace

ScheddCkptOrderInboundTransaction::~ScheddCkptOrderInboundTransaction() = default;

// The reference taken on p under OrderLabel has to be dropped exactly once. Each refusing path
// drops it here; after a successful thread start it is left for runCkptOrder to drop.
void ScheddCkptOrderInboundTransaction::do_command() {
    // The cast gives null when the process object is not an RkDaemon. That is tested only after
    // the read, together with a failed decode, and before the first dereference.
    daemon_ = RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                               : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ScheddCkptParms* p = new ScheddCkptParms(CMD_FROM_USER);
    p->get_ref(OrderLabel);
    p->daemon = daemon_;
    stream->decode();
    Element* e = p;
    const bool read = Element::route_decode(*stream, e) && stream->skiprecord();
    dprintfx(D_COMMAND, "@@@ CkptOrder\n");
    if (!read || daemon_ == nullptr) {
        dprintfx(D_ALWAYS, "Checkpoint order: the parameters could not be received.\n");
        p->rel_ref(OrderLabel);
        return;
    }
    RkDaemon& d = *daemon_;
    const bool abort = p->type == CkptParms::CKPT_ABORT;
    // Collects the text for the requester. Left empty, it means a refusal without an answer: an
    // aborted checkpoint's order is refused in the log alone, and so is a flush that was turned
    // into a flag or a vacate.
    string reply;
    // Replies go only to the host the order came from, whatever it names.
    p->requestingMachine = machine != nullptr ? machine->name() : string();
    // Who sent it decides what it is: a user always orders as itself, and
    // only the schedd decides who is an administrator.
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    if (who != nullptr && who->isUser()) p->setFlags(CMD_FROM_USER);
    p->adminCmd = 0;
    // Nonzero means the sender did not pass. This comes before the step lookup, so such a sender
    // does not learn whether the step exists.
    if (checkCmdParms(*stream, p) != 0) {
        dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", p->stepId.c_str(), p->getName().c_str());
        if (who != nullptr && who->isUser() && !abort) {
            dprintfToBuf(reply, 0x82, 1, 30, "%1$s: User %2$s failed user name validation on host %3$s.\n",
                         dprintf_command(), p->getName().c_str(), d.scheddHostName().c_str());
            p->sendStartError(reply);
        }
        p->rel_ref(OrderLabel);
        return;
    }

    // A found step comes with a reference under this label, given back by rel_stepRef on both
    // later exits. With null there is nothing to unlock or give back.
    ScheddStep* ss = d.findStep(p->stepId, OrderLabel);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", typeName(p->type), p->stepId.c_str());
        if (!abort)
            dprintfToBuf(reply, 0x82, 6, 11,
                         "%1$s: 2512-836 Request to checkpoint or migrate job step %2$s is ignored, job step not "
                         "found.\n",
                         dprintf_command(), p->stepId.c_str());
        if (reply.length() > 0) p->sendStartError(reply);
        p->rel_ref(OrderLabel);
        return;
    }
    ss->Lock(OrderLabel);
    RkStep* step = ss->step();
    const char* sid = p->stepId.c_str();
    // A mark is set only when the port was -1, so whenever this value is put back it is -1, which
    // leaves the step free for the next order.
    const int savedPort = step->ckptCmdPort();
    const bool fromStartdFlush = p->getFlags() == CMD_FROM_STARTD && p->type == CkptParms::CKPT_AND_FLUSH;
    // Marked here: only what this order marked is put back on refusal.
    bool marked = false;
    bool refused = false;
    // An abort needs a checkpoint under way, while the other types need the opposite. An abort
    // sets no marks, so refusing it later leaves the running checkpoint's marks as they are.
    if (abort) {
        if (step->checkpointing() == 0) {
            dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n", sid);
            refused = true;
        }
    } else {
        // Migration marks are not kept on the step yet: a migration shows
        // as a migrate state.
        const bool free = step->ckptCmdPort() == -1 && step->checkpointing() != 1;
        if (!free) {
            // A flush that arrives during another checkpoint is remembered on the step instead of
            // being rejected. The order itself still ends here as refused, with no reply, and the
            // marks of the checkpoint in progress stay untouched. A second flush finds the flag
            // already set and gets the ordinary refusal.
            if (productStep(step) && fromStartdFlush && !step->flushPending()) {
                step->flushPending(true);
            } else {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = "
                         "%d).\n",
                         sid, step->ckptCmdPort(), step->checkpointing());
                dprintfToBuf(reply, 0x82, 6, 12,
                             "%1$s: 2512-837 Request to checkpoint or migrate job step %2$s is ignored, a checkpoint "
                             "or migration is pending or already is in progress.\n",
                             dprintf_command(), sid);
            }
            refused = true;
        } else {
            // The step is marked before the remaining tests, still under the lock. Any refusal
            // from here on must reach the tail with this flag set, or the step would go on looking
            // busy and turn away later orders.
            marked = true;
            step->ckptCmdMachine(p->requestingMachine);
            step->checkpointing(1);
            step->ckptCmdPort(p->port);
            step->ckptCmdType(p->type);
            if (p->getRemoteCmdParms() != nullptr) {
                // The step gets a copy of its own because p goes away when the order is done. The
                // reference that copyRemoteParms returns is dropped only after the step has been
                // given the copy.
                RemoteCmdParms* copy = scheddckpt::copyRemoteParms(p->getRemoteCmdParms());
                step->setRemoteParms(copy);
                copy->rel_ref("scheddckpt::copyRemoteParms");
            }
            if (step->getStepVars().checkpoint == StepVars::CHECKPOINT_NO) {
                dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n", sid);
                dprintfToBuf(reply, 0x82, 6, 15,
                             "%1$s: 2512-840 Request to checkpoint or migrate job step %2$s is ignored because "
                             "checkpointing is not enabled for the job step.\n",
                             dprintf_command(), sid);
                refused = true;
            } else if (p->type == CkptParms::CKPT_AND_HOLD &&
                       step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_COSCHEDULE)) {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a coschedule "
                         "step.\n",
                         sid);
                dprintfToBuf(reply, 0x82, 6, 22,
                             "%1$s: Request to checkpoint job step %2$s is ignored because the checkpoint and hold "
                             "option is not allowed for a coschedule step.\n",
                             dprintf_command(), sid);
                refused = true;
            }
        }
    }
    string user = p->getName();
    // Only orders flagged as a user's are tested for permission, aborts included; an order from a
    // startd skips this block. The flag can be relied on for user peers because it was forced on
    // above, whatever the order said.
    if (!refused && p->getFlags() == CMD_FROM_USER) {
        CmdUser = p->getName();
        if (initialize_for_usercommand(p) == 0) {
            dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", sid, CmdUser.c_str());
            if (!abort)
                dprintfToBuf(reply, 0x82, 1, 30, "%1$s: User %2$s failed user name validation on host %3$s.\n",
                             dprintf_command(), CmdUser.c_str(), d.scheddHostName().c_str());
            refused = true;
        } else {
            // 0 refuses, 2 allows and marks the order as an administrator's, and other values
            // allow it as an ordinary user's. From here on the name shown is the one userName()
            // gives, not the one in the order.
            const int perm = check_permission(CmdUser, step);
            user = userName();
            if (perm == 0) {
                dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n", sid,
                         user.c_str());
                if (!abort)
                    dprintfToBuf(reply, 0x82, 6, 10, "%s: User %s is not authorized to checkpoint the job.\n",
                                 dprintf_command(), user.c_str());
                refused = true;
            } else {
                if (perm == 2) p->adminCmd = 1;
                dprintfx(D_CKPT, "%s Checkpoint order (%s) invoked by user = %s.\n", sid, typeName(p->type),
                         user.c_str());
            }
        }
    }
    if (!refused && !abort) {
        if (step->state() != Step::STATE_RUNNING) {
            // A flush asks for the step to leave its machines, and a step that is not running has
            // nothing to checkpoint, so it is vacated directly. The order then counts as refused
            // so that no thread starts and the marks are taken back.
            if (productStep(step) && fromStartdFlush) {
                d.vacateStep(ss, nullptr);
            } else {
                dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", sid, step->stateName());
                dprintfToBuf(reply, 0x82, 6, 13,
                             "%1$s: 2512-838 Request to checkpoint or migrate job step %2$s is ignored because the "
                             "job step is not running, current state = %3$s.\n",
                             dprintf_command(), sid, step->stateName());
            }
            refused = true;
        } else if (p->type == CkptParms::CKPT_AND_TERMINATE) {
            Job* j = step->job();
            if (j != nullptr && j->stepType() == Job::INTERACTIVE) {
                const time_t now = time(nullptr);
                char when[64] = "";
                // ctime_r needs at least 26 bytes and ends its text with a newline of its own.
                ctime_r(&now, when);
                string text;
                dprintfToBuf(text, 0x82, 22, 47, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
                step->messages(text);
            } else {
                step->messages(user);
            }
        }
    }
    if (!refused) {
        if (productStep(step)) {
            // These flags are set before the thread starts and while the lock is held, so they are
            // in place by the time startCkpt sends the order out.
            if (fromStartdFlush) step->flushPending(true);
            // A vacate waits for the checkpoint's end as a hold does: the
            // tasks the product ends would otherwise complete the step.
            if (p->type == CkptParms::CKPT_AND_HOLD ||
                (p->type == CkptParms::CKPT_AND_VACATE && p->getFlags() == CMD_FROM_USER))
                step->vacatePending(true);
        }
        const int rc = Thread::start(Thread::default_attrs, &ScheddCkptParms::runCkptOrder, p,
                                     Thread::CONTROLLED_THREAD, "ScheddCkptParms::runCkptOrder");
        // The thread now owns p and may already have released it, for instance when it no longer
        // finds the step. Neither p nor sid, which points into it, may be used past this point.
        if (rc >= 0) {
            ss->UnLock(OrderLabel);
            ss->rel_stepRef(OrderLabel);
            return;
        }
        dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
        // The step must stay open to later orders.
        if (productStep(step)) {
            if (fromStartdFlush) step->flushPending(false);
            step->vacatePending(false);
        }
    }
    // The reply goes first because it is sent through p, which is released just below.
    if (reply.length() > 0) p->sendStartError(reply);
    if (marked) {
        step->checkpointing(0);
        step->ckptCmdType(0);
        step->ckptCmdPort(savedPort);
    }
    p->rel_ref(OrderLabel);
    ss->UnLock(OrderLabel);
    ss->rel_stepRef(OrderLabel);
}
