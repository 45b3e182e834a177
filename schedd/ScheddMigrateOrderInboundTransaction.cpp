/*
 * Takes in an order to migrate a job step or to abort its migration, checks it and sets it going.
 * do_command decodes the parameters, validates the sender and then, under the step lock, tests the
 * step's state and the user's permission. An accepted migration is noted on the step, which goes
 * to MIGRATE_PENDING, and is passed on to the negotiator; an abort acts on the step directly. Most
 * refusals only fill a reply text, which one place at the end logs and sends. The parameters are
 * reference counted and released on each way out.
 */
#include "schedd/ScheddMigrateOrderInboundTransaction.h"


#include <algorithm>
#include <vector>

#include "api/common/CmdAuthentication.h"
#include "api/common/MigrateUpdateData.h"
#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMigrateOrderOutboundTransaction.h"
#include "schedd/ScheddMigrateParms.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr const char* OrderLabel = "ScheddMigrateOrder";

bool names(const Vector<string>& list, const string& host) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == host) return true;
    return false;
}

// The refusal as a migration end to the requester's waiting command.
void sendRefusal(RkDaemon& d, MigrateParms* p, const string& text) {
    // A negative port means no command is waiting for an answer, so nothing is built.
    if (p->port < 0) return;
    auto* u = new MigrateUpdateData();
    u->get_ref(OrderLabel);
    u->stepId = p->stepId;
    u->event = MigrateUpdateData::MIGRATE_END;
    u->migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED;
    u->sendingProcess = MigrateUpdateData::UPDATE_FROM_SCHEDD;
    u->migrateMsg = text;
    auto* t = new MigrateUpdateOutboundTransaction(u, QV_XactSchedd, QV_XactAPI, 3);
    // Drops only the reference taken above; it kept the data alive while the transaction was being
    // made.
    u->rel_ref(OrderLabel);
    // Zero means the host has no machine object. The refusal is then logged and not tried again.
    if (d.queueAPI(t, p->requestingMachine, p->port) == 0)
        dprintfx(D_ALWAYS, "%s Unable to send migrate startup failure transaction to host %s, machine object not found.\n",
                 p->stepId.c_str(), p->requestingMachine.c_str());
}
}  // namespace

ScheddMigrateOrderInboundTransaction::~ScheddMigrateOrderInboundTransaction() = default;

void ScheddMigrateOrderInboundTransaction::do_command() {
    // The static daemon pointer is preferred; the cast may give null, which is tested after the
    // read.
    daemon_ = RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                               : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    auto* p = new ScheddMigrateParms(CMD_FROM_USER);
    p->get_ref(OrderLabel);
    // Replies go only to the host the order came from, whatever it names.
    p->requestingMachine = machine != nullptr ? machine->name() : string();
    bool read = false;
    if (stream != nullptr) {
        stream->decode();
        Element* e = p;
        // Three things must hold: the decoding worked, e still points to p and not to another
        // object, and the record could be finished.
        read = Element::route_decode(*stream, e) && e == p && stream->skiprecord();
    }
    dprintfx(D_COMMAND, "@@@ MigrateOrder\n");
    // No refusal is sent here, since the port and step id it needs come from the parameters
    // themselves.
    if (!read || daemon_ == nullptr) {
        dprintfx(D_ALWAYS, "Migration order: the parameters could not be received.\n");
        p->rel_ref(OrderLabel);
        return;
    }
    RkDaemon& d = *daemon_;
    const bool abort = p->type == MigrateParms::MIGRATE_ABORT;
    const char* sid = p->stepId.c_str();
    string reply;
    // A user always orders as itself; what the parameters claim counts for
    // nothing.
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    // Setting the flag sends a user's order through the user name and permission tests made later
    // under the step lock.
    if (who != nullptr && who->isUser()) p->setFlags(CMD_FROM_USER);
    if (checkCmdParms(*stream, p) != 0) {
        dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", sid, p->getName().c_str());
        // Only a peer known as a user gets the text back; for others the failure is just logged.
        if (who != nullptr && who->isUser()) {
            dprintfToBuf(reply, 0x82, 1, 30, "%1$s: User %2$s failed user name validation on host %3$s.\n",
                         dprintf_command(), p->getName().c_str(), d.scheddHostName().c_str());
            dprintfx(D_ALWAYS, "%s", reply.c_str());
            sendRefusal(d, p, reply);
        }
        p->rel_ref(OrderLabel);
        return;
    }
    // The reference taken here keeps the step until the end of the method. Not finding it is no
    // early exit: the reply is sent at the common end.
    ScheddStep* ss = d.findStep(p->stepId, OrderLabel);
    if (ss == nullptr) {
        dprintfToBuf(reply, 0x82, 6, 11,
                     "%1$s: 2512-836 Request to checkpoint or migrate job step %2$s is ignored, job step not found.\n",
                     dprintf_command(), sid);
    } else {
        ss->Lock(OrderLabel);
        RkStep* step = ss->step();
        bool refused = false;
        // Fills the reply and marks the order refused, but neither sends nor unlocks. The texts
        // use numbered arguments: 1 is the command, 2 the step id and 3 an optional extra that
        // texts without a %3$s ignore.
        auto refuse = [&](int number, const char* text, const char* third = nullptr) {
            dprintfToBuf(reply, 0x82, 6, number, text, dprintf_command(), sid, third);
            refused = true;
        };
        // Applies to aborts as well as to new migrations.
        if (step->getStepVars().checkpoint == StepVars::CHECKPOINT_NO) {
            refuse(15,
                   "%1$s: 2512-840 Request to checkpoint or migrate job step %2$s is ignored because checkpointing is "
                   "not enabled for the job step.\n");
        } else if (!abort && !step->freeForCkptOrMigration()) {
            // An abort skips this test, because it is aimed at a step whose migration is under
            // way.
            refuse(12,
                   "%1$s: 2512-837 Request to checkpoint or migrate job step %2$s is ignored, a checkpoint or "
                   "migration is pending or already is in progress.\n");
        }
        if (!refused && p->getFlags() == CMD_FROM_USER) {
            CmdUser = p->getName();
            // Zero means failure here, the reverse of checkCmdParms above, where zero is success.
            if (initialize_for_usercommand(p) == 0) {
                dprintfToBuf(reply, 0x82, 1, 30, "%1$s: User %2$s failed user name validation on host %3$s.\n",
                             dprintf_command(), CmdUser.c_str(), d.scheddHostName().c_str());
                refused = true;
            } else {
                dprintfx(D_CKPT, "%s Migration order invoked by user = %s.\n", sid, CmdUser.c_str());
                // Only the result 2 lets the order pass; any other value refuses it.
                if (check_permission(CmdUser, step) != 2) {
                    dprintfToBuf(reply, 0x82, 6, 10,
                                 "%1$s: 2512-835 User %2$s is not authorized to checkpoint or migrate the job.\n",
                                 dprintf_command(), CmdUser.c_str());
                    refused = true;
                }
            }
        }
        if (!refused && abort) {
            // Only an administrator or a daemon stops a migration.
            if (step->taskMigrationInProgress() == 1) {
                // The step moves to MIGRATE_TERMINATING only if abortMigration returns non-zero.
                // The status is stored in both cases, after the possible change of state.
                if (step->abortMigration() != 0) d.requeueStep(ss, Step::STATE_MIGRATE_TERMINATING);
                d.storeCompleteStepStatus(step, step->state());
            } else {
                // The reply stays empty, so the requester is not told.
                dprintfx(D_ALWAYS, "%s Request to abort migration is ignored, job step is not migrating.\n", sid);
            }
        } else if (!refused) {
            const string& nvx = step->zelmarNvxHostname();
            Job* j = step->job();
            // The cases are tested in turn and the first that fits gives the one reply, so a step
            // that is not running is refused before its hosts are compared.
            if (step->state() != Step::STATE_RUNNING) {
                refuse(13,
                       "%1$s: 2512-838 Request to checkpoint or migrate job step %2$s is ignored because the job step "
                       "is not running, current state = %3$s.\n",
                       step->stateName());
            } else if (nvx.length() > 0 && names(p->fromHosts, nvx)) {
                refuse(31,
                       "%1$s: 2512-763 Cannot migrate step %2$s from machine %3$s because the NVX process for the job "
                       "step is running on that machine.\n",
                       nvx.c_str());
            } else if (nvx.length() > 0 && j != nullptr && j->stepType() == Job::INTERACTIVE &&
                       names(p->toHosts, nvx)) {
                // This target is refused for interactive jobs only; other job types may move to
                // that host.
                refuse(32,
                       "%1$s: 2512-764 Cannot migrate step %2$s to machine %3$s because the NVX process for the job "
                       "step is running on that machine.\n",
                       nvx.c_str());
            } else {
                // The whole order is written to the step before the requeue below, so a step in
                // MIGRATE_PENDING already has its hosts, port and reservation. The progress mark
                // set here is also what a later abort looks for.
                step->migrateCmdMachine(p->requestingMachine);
                step->taskMigrationInProgress(1);
                step->migrateCmdPort(p->port);
                step->migrateFromHosts() = p->fromHosts;
                step->migrateToHosts() = p->toHosts;
                step->migrateReservationId(p->reservationId);
                // From here on, what an earlier migration may have left is reset: the state, the
                // checkpoint start time and the collected messages.
                step->migrateZdcrState(Step::ZDCR_NOT_RUNNING);
                step->ckptStartTime(0);
                step->migrateMessageOption(p->messageOption);
                step->clearMigrateMessages();
                d.requeueStep(ss, Step::STATE_MIGRATE_PENDING);
                // Comes after the requeue, so that the state handed over is the one the requeue
                // left.
                d.storeCompleteStepStatus(step, step->state());
                // Sealed again as the schedd's own, with its own time.
                p->setTimeStamp(time(nullptr));
                d.queueNegotiator(new ScheddMigrateOrderOutboundTransaction(p, ss, QV_XactCM));
            }
        }
    }
    // Empty for an accepted migration and for an abort that got through the checks, so only
    // refusals go out.
    if (reply.length() > 0) {
        dprintfx(D_ALWAYS, "%s", reply.c_str());
        sendRefusal(d, p, reply);
    }
    if (ss != nullptr) {
        // Unlocked before the release, since the lock belongs to the step and the reference may be
        // the last one.
        ss->UnLock(OrderLabel);
        ss->rel_stepRef(OrderLabel);
    }
    p->rel_ref(OrderLabel);
}
