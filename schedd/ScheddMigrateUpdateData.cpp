/*
 * Applies migration reports to a step record and moves the step through its migration states.
 * runProcessData finds and locks the record, then hands over to the processMigrate methods, which
 * check the sender and the current state before they change anything. Ready reports are gathered
 * until the whole arrival set is running and the master can be told to start; a paused report
 * carries the results per host pair; an end report closes or aborts the migration. The state of
 * the step, of its arrival machines and of the helper together decide whether a late or repeated
 * report still counts. Changes are stored through the daemon afterwards.
 */
#include "schedd/ScheddMigrateUpdateData.h"

#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "fwork/Machine.h"
#include "fwork/NetProcess.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

#include <ctime>

namespace {
constexpr const char* FindLabel = "ScheddMigrateUpDate";

// Gives null when neither source yields an RkDaemon, so callers test the result before use.
RkDaemon* daemonNow() {
    return RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                            : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
}
}

ScheddMigrateUpdateData::ScheddMigrateUpdateData() { sendingProcess = UPDATE_FROM_SCHEDD; }

ScheddMigrateUpdateData::ScheddMigrateUpdateData(update_origin origin, event_code ev, ScheddStep* ss, bool sendAck)
    : send_ack(sendAck) {
    event = ev;
    sendingProcess = origin;
    scheddStep(ss);
    // The id is copied from the record, so an update built without a record keeps the stepId its
    // base class gave it.
    if (schedd_step != nullptr) stepId = schedd_step->ssid();
}

ScheddMigrateUpdateData::~ScheddMigrateUpdateData() { scheddStep(nullptr); }

// Swaps the held record, and passing null just lets go of the old one. The new reference is taken
// before the old one is released, so setting the same record again cannot drop its last reference
// in between.
void ScheddMigrateUpdateData::scheddStep(ScheddStep* ss) {
    if (ss != nullptr) ss->get_stepRef("ScheddMigrateUpdateData::ScheddMigrateUpdateData");
    if (schedd_step != nullptr) schedd_step->rel_stepRef("ScheddMigrateUpdateData::~ScheddMigrateUpdateData");
    schedd_step = ss;
}

void ScheddMigrateUpdateData::runProcessData() {
    static const char* fn = "void ScheddMigrateUpdateData::runProcessData()";
    auto* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ScheddStep* ss = d != nullptr ? d->findStep(stepId, FindLabel) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_CKPT, "%s: Migration update %s for unknown step %s from %s is ignored.\n", fn, eventName(),
                 stepId.data(), sendingMachine.data());
        return;
    }
    // From here this object holds its own reference, which lasts until it is destroyed. The one
    // from findStep is separate and has to be given back under FindLabel at the end.
    scheddStep(ss);
    ss->Lock(fn);
    // A record without a step is left as it is; the lock and the reference are still given back.
    if (RkStep* step = ss->step()) processData(step);
    ss->UnLock(fn);
    ss->rel_stepRef(FindLabel);
}

void ScheddMigrateUpdateData::abortMigration() {
    static const char* fn = "virtual void ScheddMigrateUpdateData::abortMigration()";
    if (schedd_step == nullptr) return;
    schedd_step->Lock(fn);
    RkStep* step = schedd_step->step();
    RkDaemon* d = daemonNow();
    // A paused or end report came first: the helper's end is known.
    if (step != nullptr && step->migrateZdcrState() == Step::ZDCR_RUNNING) {
        dprintfx(D_ALWAYS, "%s: The master runs no migrate program for step %s; the migration is ended.\n", fn,
                 step->id().c_str());
        // Clearing the helper state also makes a second call for the same step fall through the
        // test above, so the migration is not ended twice.
        step->migrateZdcrState(Step::ZDCR_STATE_UNKNOWN);
        step->cancelMigrateTimer();
        // A nonzero result parks the step in MIGRATE_TERMINATING, where processMigrateEnd takes
        // the end reports of the arrival startds. With 0 the termination is handled right here.
        if (step->abortMigration() != 0) {
            if (d != nullptr) d->requeueStep(schedd_step, Step::STATE_MIGRATE_TERMINATING);
        } else {
            step->handleMigrateTerminate(schedd_step);
        }
        if (d != nullptr) d->storeCompleteStepStatus(step, step->state());
    }
    schedd_step->UnLock(fn);
}

namespace {
// The member of the arrival set that names the sender; null when none.
QvMachine* arrivalNamed(Step* step, const string& name, Status*& st) {
    // The machine can be found while its status is still null, so callers that need the status
    // have to test both.
    st = nullptr;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMigrationMachine(link); m != nullptr; m = step->getNextMigrationMachine(link))
        if (Machine::nameCompare(m->name().c_str(), name.c_str()) == 0) {
            st = step->migrationMachineStatus(*m);
            return m;
        }
    return nullptr;
}

// The states in which an end report still has a migration to close. RUNNING is not among them:
// there the step either never left normal running or has already returned to it.
bool isMigrating(Step::state_code s) {
    return s == Step::STATE_MIGRATE_PENDING || s == Step::STATE_MIGRATE_RUNNING || s == Step::STATE_MIGRATE_PAUSED ||
           s == Step::STATE_MIGRATE_TERMINATING;
}
}  // namespace

int ScheddMigrateUpdateData::processMigrateReady(Step* s) {
    static const char* fn = "virtual int ScheddMigrateUpdateData::processMigrateReady(Step*)";
    auto* step = dynamic_cast<RkStep*>(s);
    RkDaemon* d = daemonNow();
    if (step == nullptr || schedd_step == nullptr || d == nullptr) return 0;
    Status* st = nullptr;
    QvMachine* m = arrivalNamed(step, sendingMachine, st);
    if (m == nullptr || st == nullptr) {
        dprintfx(D_ALWAYS, "%s: received migration ready for %s from %s but machine is not the migration machine list\n",
                 fn, step->id().c_str(), sendingMachine.c_str());
        return 0;
    }
    if (step->state() != Step::STATE_MIGRATE_PENDING) {
        dprintfx(D_ALWAYS, "%s: received migration ready for %s from %s but the step state is %s.\n", fn,
                 step->id().c_str(), sendingMachine.c_str(), step->stateName());
        return 0;
    }
    // Each arrival machine counts once. A repeated ready report finds its machine already in
    // MIGRATE_RUNNING and stops here, so it cannot send the start order a second time.
    if (st->state() != Status::STATE_MIGRATE_PENDING) {
        dprintfx(D_ALWAYS, "%s: received migration ready status for %s from %s but the machine state %s.\n", fn,
                 step->id().c_str(), sendingMachine.c_str(), st->stateName());
        return 0;
    }
    st->state(Status::STATE_MIGRATE_RUNNING);
    UiLink<QvMachine>* link = nullptr;
    // One machine that is not yet running ends the round. With arrivals A and B, A's report marks
    // A, finds B pending, stores the status and returns; B's report then finds both running and
    // goes on to the start.
    for (QvMachine* a = step->getFirstMigrationMachine(link); a != nullptr; a = step->getNextMigrationMachine(link)) {
        Status* as = step->migrationMachineStatus(*a);
        if (as == nullptr || as->state() != Status::STATE_MIGRATE_RUNNING) {
            d->storeCompleteStepStatus(step, step->state());
            return 0;
        }
    }
    step->sendMigrateStartToMaster(schedd_step);
    d->requeueStep(schedd_step, Step::STATE_MIGRATE_RUNNING);
    // From now on the step waits on the helper: ZDCR_RUNNING is the state abortMigration looks
    // for, and the timer limits the wait. A paused report, a master's end report or abortMigration
    // cancels the timer.
    step->migrateZdcrState(Step::ZDCR_RUNNING);
    step->startMigrateTimer(schedd_step);
    step->ckptStartTime(static_cast<int>(time(nullptr)));
    d->storeCompleteStepStatus(step, step->state());
    return 0;
}

int ScheddMigrateUpdateData::processMigratePaused(Step* s) {
    static const char* fn = "virtual int ScheddMigrateUpdateData::processMigratePaused(Step*)";
    auto* step = dynamic_cast<RkStep*>(s);
    RkDaemon* d = daemonNow();
    if (step == nullptr || schedd_step == nullptr || d == nullptr) return 0;
    // Only the master of the launcher host moves the tasks.
    if (Machine::nameCompare(sendingMachine.c_str(), step->zelmarNvxHostname().c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: received migration paused for %s from %s, which is not the launcher host %s.\n", fn,
                 step->id().c_str(), sendingMachine.c_str(), step->zelmarNvxHostname().c_str());
        return 0;
    }
    // The tasks have stopped for a migration that is no longer under way or is being ended. The
    // step is vacated instead of carried on, and this test has to precede the plain state check
    // below, which would merely ignore the report.
    if ((step->taskMigrationInProgress() == 0 && step->migrateZdcrState() == Step::ZDCR_STATE_UNKNOWN) ||
        step->state() == Step::STATE_MIGRATE_TERMINATING) {
        dprintfx(D_ALWAYS, "%s: received migration paused for %s from %s but the step state is %s. The step will be "
                 "vacated.\n",
                 fn, step->id().c_str(), sendingMachine.c_str(), step->stateName());
        d->vacateStep(schedd_step, nullptr);
        return 0;
    }
    if (step->state() != Step::STATE_MIGRATE_RUNNING) {
        dprintfx(D_ALWAYS, "%s: received migration paused for %s from %s but the step state is %s.\n", fn,
                 step->id().c_str(), sendingMachine.c_str(), step->stateName());
        return 0;
    }
    // The results are kept on the step before anything acts on them, and the helper is marked as
    // finished so that abortMigration leaves the step alone from here on.
    step->migrateReturnCode(migrateReturnCode);
    step->migrateStatus() = migrateStatus;
    step->migrateZdcrState(Step::ZDCR_NOT_RUNNING);
    step->cancelMigrateTimer();
    // The results index the pairs: a missing one counts as failed, one past
    // the pairs is not read.
    const int pairs = step->migrateFromHosts().size();
    int moved = 0;
    for (int i = 0; i < pairs; ++i) {
        dprintfx(D_CKPT, "%s: zdcr_migrate completed for step %s, migrateStatus()[%d] = %d\n", fn, step->id().c_str(), i,
                 pairStatus(i));
        if (pairStatus(i) == 0) ++moved;
    }
    // One moved pair is enough to carry on: results 0, 1 and a missing third give moved = 1 and
    // the migration completes. With no success, or no pairs at all, moved stays 0 and the
    // migration is aborted.
    if (moved > 0) {
        step->handleZdcrMigrateComplete(schedd_step);
    } else {
        dprintfx(D_CKPT, "%s: Task migration for step %s failed on all nodes, migration will be aborted.\n", fn,
                 step->id().c_str());
        step->abortMigration();
        // The tasks are paused at this point, so the master is told to resume them while the step
        // waits in MIGRATE_TERMINATING.
        step->sendMigrateResume();
        d->requeueStep(schedd_step, Step::STATE_MIGRATE_TERMINATING);
    }
    d->storeCompleteStepStatus(step, step->state());
    return 0;
}

int ScheddMigrateUpdateData::processMigrateEnd(Step* s) {
    static const char* fn = "virtual int ScheddMigrateUpdateData::processMigrateEnd(Step*)";
    auto* step = dynamic_cast<RkStep*>(s);
    RkDaemon* d = daemonNow();
    if (step == nullptr || schedd_step == nullptr || d == nullptr) return 0;
    dprintfx(D_CKPT,
             "%s: Processing migrate end from %s for step %s, sending process = %d, migrate return code = %d\n", fn,
             sendingMachine.c_str(), step->id().c_str(), sendingProcess, migrateReturnCode);
    if (sendingProcess == UPDATE_FROM_CM) {
        // The claim to be the central manager is checked against the daemon's own view of the
        // sending machine, not just against the origin in the update.
        if (!d->isCentralManager(Machine::get_machine(sendingMachine.c_str()))) {
            dprintfx(D_ALWAYS, "%s: migration end for %s from %s, which is not the central manager, is ignored.\n", fn,
                     step->id().c_str(), sendingMachine.c_str());
            return 0;
        }
        // The central manager's end only matters while the step is pending: no arrival set has
        // started yet, so the step simply goes back to RUNNING.
        if (step->state() != Step::STATE_MIGRATE_PENDING) return 0;
        step->appendMigrateMessages(migrateMsg);
        step->migrateReturnCode(migrateReturnCode);
        d->requeueStep(schedd_step, Step::STATE_RUNNING);
        d->storeCompleteStepStatus(step, step->state());
        // The messages and the return code are on the step before the end is sent to the
        // requester, and the migration data is removed only afterwards.
        step->sendMigrateEnd(QV_XactAPI);
        step->removeMigrateData();
        return 0;
    }
    const bool fromMaster = sendingProcess == UPDATE_FROM_MASTER;
    if (fromMaster && Machine::nameCompare(sendingMachine.c_str(), step->zelmarNvxHostname().c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: migration end for %s from %s, which is not the launcher host %s, is ignored.\n", fn,
                 step->id().c_str(), sendingMachine.c_str(), step->zelmarNvxHostname().c_str());
        return 0;
    }
    // Remembered on the step before the state is looked at, because a paused step returns just
    // below and must keep the request. A step that is no longer migrating has the flag cleared
    // again.
    if (migrateReturnCode == MIGRATE_FAILED_VACATE_JOB) step->vacatePending(true);
    const Step::state_code state = step->state();
    if (state == Step::STATE_MIGRATE_PAUSED) return 0;
    if (!isMigrating(state)) {
        // The step is already back in RUNNING, but its master reports that the job cannot go on,
        // so it is vacated now. The same code from another sender only clears the flag.
        if (state == Step::STATE_RUNNING && fromMaster && migrateReturnCode == MIGRATE_FAILED_VACATE_JOB) {
            dprintfx(D_ALWAYS, "%s: resume failed for migrated job step %s. Step will be vacated.\n", fn,
                     step->id().c_str());
            step->vacatePending(false);
            d->vacateStep(schedd_step, nullptr);
        } else {
            step->vacatePending(false);
        }
        return 0;
    }
    bool toAbort = true;
    if (fromMaster) {
        step->migrateZdcrState(Step::ZDCR_NOT_RUNNING);
        step->cancelMigrateTimer();
    } else if (sendingProcess == UPDATE_FROM_STARTD) {
        Status* st = nullptr;
        QvMachine* m = arrivalNamed(step, sendingMachine, st);
        if (m == nullptr) {
            dprintfx(D_ALWAYS,
                     "%s: received migration end for %s from %s but machine is not the migration machine list\n", fn,
                     step->id().c_str(), sendingMachine.c_str());
            return 0;
        }
        if (st != nullptr && (st->state() == Status::STATE_MIGRATE_PENDING ||
                              st->state() == Status::STATE_MIGRATE_RUNNING ||
                              st->state() == Status::STATE_MIGRATE_TERMINATING)) {
            dprintfx(D_ALWAYS, "%s: Change machine state for step %s on machine %s from %s to %s.\n", fn,
                     step->id().c_str(), m->name().c_str(), st->stateName(), Status::stateName(Status::STATE_IDLE));
            // This machine has finished its part; its status is reset before
            // handleMigrateTerminate runs, so that call sees the machine as idle.
            st->state(Status::STATE_IDLE);
        }
        // A good end from an arrival startd is expected only while the step is in MIGRATE_RUNNING.
        // MIGRATE_OK there gives toAbort = false; the same code during MIGRATE_PENDING gives true.
        toAbort = !(state == Step::STATE_MIGRATE_RUNNING && migrateReturnCode == MIGRATE_OK);
    } else if (sendingProcess != UPDATE_FROM_SCHEDD) {
        return 0;
    }
    // handleMigrateTerminate has to stand first: it must run for a good end too, and with toAbort
    // in front it would be skipped. The abort follows only when it answers 1.
    if (step->handleMigrateTerminate(schedd_step) == 1 && toAbort) {
        step->abortMigration();
        step->appendMigrateMessages(migrateMsg);
        step->migrateReturnCode(migrateReturnCode);
        d->requeueStep(schedd_step, Step::STATE_MIGRATE_TERMINATING);
    }
    d->storeCompleteStepStatus(step, step->state());
    return 0;
}

int ScheddMigrateUpdateData::processMigrateMessage(Step* s) {
    static const char* fn = "virtual int ScheddMigrateUpdateData::processMigrateMessage(Step*)";
    RkDaemon* d = daemonNow();
    if (s == nullptr || d == nullptr || s->taskMigrationInProgress() != 1) return 0;
    // Only the machines of the migration speak for it.
    Status* st = nullptr;
    if (Machine::nameCompare(sendingMachine.c_str(), s->zelmarNvxHostname().c_str()) != 0 &&
        arrivalNamed(s, sendingMachine, st) == nullptr) {
        dprintfx(D_ALWAYS, "%s: migration message for %s from %s is ignored.\n", fn, s->id().c_str(),
                 sendingMachine.c_str());
        return 0;
    }
    // A port of -1 means there is no command to forward the message to.
    if (s->migrateCmdPort() == -1) return 0;
    auto* t = new MigrateUpdateOutboundTransaction(this, QV_XactSchedd, QV_XactAPI);
    // A result of 0 means the command's host was not found; the message is then lost, but the
    // migration itself is not affected.
    if (d->queueAPI(t, s->migrateCmdMachine(), s->migrateCmdPort()) == 0)
        dprintfx(D_ALWAYS, "%s Unable to send migrate message transaction to host %s, machine object not found.\n",
                 s->id().c_str(), s->migrateCmdMachine().c_str());
    return 0;
}
