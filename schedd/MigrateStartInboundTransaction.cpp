/*
 * Receives the central manager's go-ahead for a pending migration, copies the chosen arrival nodes
 * into the local step and starts the migration once the answer has been sent. do_command collects
 * failures in ack and reply instead of returning early, so the record is skipped and an answer
 * attempted on each path. A step that was found stays locked and referenced from the state check
 * through the start or the cleanup. If the order cannot be carried out, the migration is ended
 * with code -1 towards both the central manager and the API side.
 */
#include "schedd/MigrateStartInboundTransaction.h"

#include <cerrno>

#include "fwork/RouteDaemon.h"
#include "job/Node.h"
#include "job/Step.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr const char* StartLabel = "MigrateStartOrder";

// The migration data of the manager's copy: its arrival names and its
// migration nodes with their machines and usages. Nothing else of the step
// changes.
void takeMigrationData(RkStep* step, Step& copy) {
    step->migrateToHosts() = copy.migrateToHosts();
    // Nodes left from earlier data go first, so the step ends up with the manager's nodes alone
    // and not a mixture.
    step->removeMigrationNodes();
    UiLink<Node>* link = nullptr;
    for (Node* n = copy.getFirstMigrationNode(link); n != nullptr; n = copy.getNextMigrationNode(link))
        step->addMigrationNode(n);
}
}  // namespace

MigrateStartInboundTransaction::~MigrateStartInboundTransaction() = default;

void MigrateStartInboundTransaction::do_command() {
    static const char* const fn = "virtual void MigrateStartInboundTransaction::do_command()";
    dprintfx(D_COMMAND, "@@@ MigrateStart\n");
    dprintfx(D_CKPT, "Receiving MigrateStart data.\n");
    RkDaemon* d = RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                                   : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    // Stays 1 unless a stage below clears it.
    int ack = 1;
    string reply;
    string id;
    ScheddStep* ss = nullptr;
    stream->decode();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "Could not receive step id for migrate start, errno=%d.\n", errno);
        ack = 0;
    } else if (d == nullptr || (ss = d->findStep(id, StartLabel)) == nullptr) {
        dprintfx(D_ALWAYS, "Start migration order for job step %s is ignored, job step not found.\n", id.c_str());
        ack = 0;
    }
    RkStep* step = nullptr;
    if (ss != nullptr) {
        // Held until the follow-up is done, so the state tested below is still the one acted on
        // after the answer.
        ss->Lock(fn);
        step = ss->step();
        // The manager's step is decoded into a scratch object, which keeps its other fields away
        // from the live step. The reference taken here is the one dropped after the branches.
        Step* copy = new Step();
        copy->get_ref(fn);
        Element* e = copy;
        // The decoder gets the pointer by reference and may leave a different object in it. That
        // counts as a failure, and the foreign element is discarded separately from copy.
        if (!Element::route_decode(*stream, e) || e != copy) {
            if (e != copy && e != nullptr) Element::discard(e);
            dprintfx(D_ALWAYS,
                     "Start migration order for job step %s failed. Cannot receive step from central manager.\n",
                     id.c_str());
            dprintfToBuf(reply, 0x82, 17, 110,
                         "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                         "manager.\n",
                         dprintf_command());
            ack = 0;
        } else if (step->state() != Step::STATE_MIGRATE_PENDING) {
            dprintfToBuf(reply, 0x82, 6, 13,
                         "%1$s: 2512-838 Request to checkpoint or migrate job step %2$s is ignored because the job step "
                         "is not running, current state = %3$s.\n",
                         dprintf_command(), id.c_str(), step->stateName());
            dprintfx(D_ALWAYS,
                     "Start migration order for job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     id.c_str(), step->stateName());
            ack = 0;
        } else {
            takeMigrationData(step, *copy);
        }
        copy->rel_ref(fn);
    }
    // Drops whatever is left of the incoming record, which matters when the id or the step was not
    // fully read, before the stream turns to sending.
    stream->skiprecord();
    stream->encode();
    // Kept apart from ack because an accepted order is still not started when its answer cannot be
    // sent: ack remains 1 while started becomes false.
    bool started = ack == 1;
    if (!send_ack(ack)) {
        dprintfx(D_ALWAYS, "Could not send ack = %d for migrate start to CM, errno=%d.\n", ack, errno);
        if (started)
            dprintfToBuf(reply, 0x82, 17, 110,
                         "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                         "manager.\n",
                         dprintf_command());
        started = false;
    }
    status_ = 1;
    if (ss != nullptr) {
        if (started) {
            step->startMigration(ss);
            d->storeCompleteStepStatus(step, step->state());
        } else if (step->state() == Step::STATE_MIGRATE_RUNNING || step->state() == Step::STATE_MIGRATE_PAUSED ||
                   step->state() == Step::STATE_MIGRATE_TERMINATING) {
            // A late or repeated answer leaves the migration under way alone.
            dprintfx(D_ALWAYS, "%s: Migrate start for step %s in state %s changes nothing.\n", fn, id.c_str(),
                     step->stateName());
        } else {
            // Only a step still pending is put back to running. One in some other state keeps it,
            // but the failure is reported all the same.
            if (step->state() == Step::STATE_MIGRATE_PENDING) d->requeueStep(ss, Step::STATE_RUNNING);
            step->migrateReturnCode(-1);
            step->appendMigrateMessages(reply);
            step->sendMigrateEnd(QV_XactCM);
            step->sendMigrateEnd(QV_XactAPI);
            // Comes after both end messages, which are sent from this step.
            step->removeMigrateData();
        }
        ss->UnLock(fn);
        ss->rel_stepRef(StartLabel);
    }
}
