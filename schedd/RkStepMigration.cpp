// The schedd's side of a step migration: orders to the arrival startds and
// to the master of the launcher host, the fan-out to the step's machines,
// the abort, resume and end of a migration and the failures of its orders.
// Every operation runs under the step record's lock; orders and updates are
// only queued here.
#include <ctime>
#include <vector>

#include "api/common/MigrateUpdateData.h"
#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/NetProcess.h"
#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "job/Node.h"
#include "schedd/MigrateTimer.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMigrateOrderOutboundTransaction.h"
#include "schedd/ScheddMigrateParms.h"
#include "schedd/ScheddMigrateUpdateData.h"
#include "schedd/ScheddStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "RkStep migration";

// Prefers the static daemon pointer and otherwise casts the running process. The cast gives null
// in a process that is not an RkDaemon, so every caller has to cope with a null daemon.
RkDaemon* daemonNow() {
    return RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                            : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
}

const char* kindName(unsigned kind) {
    switch (kind) {
        case QV_XactSchedd: return "Quarv_schedd";
        case QV_XactCM: return "Quarv_negotiator";
        case QV_XactStartd: return "Quarv_startd";
        case QV_XactMaster: return "Quarv_master";
        case QV_XactAPI: return "API";
        default: return "unknown";
    }
}

// Position of the first name that Machine::nameCompare holds equal, or -1. Machine names go
// through that comparison instead of plain string equality, so the two host lists and the machine
// objects are matched by one rule.
int positionOf(Vector<string>& names, const string& name) {
    for (int i = 0; i < names.size(); ++i)
        if (Machine::nameCompare(names[i].c_str(), name.c_str()) == 0) return i;
    return -1;
}

// An order of the schedd for the step, sealed by its transaction as the
// job owner's; one reference for the caller.
ScheddMigrateParms* newOrder(RkStep* s, MigrateParms::migrate_type type) {
    // The caller owns the reference taken here and passes it on to queueOrder, which releases it.
    // An order that never reaches queueOrder has to be released by whoever asked for it.
    auto* p = new ScheddMigrateParms(CMD_FROM_SCHEDD);
    p->get_ref(Label);
    p->stepId = s->id();
    p->type = type;
    if (Job* j = s->job(); j != nullptr && j->credential() != nullptr) {
        p->credential(j->credential());
        p->setName(j->credential()->userName());
    }
    p->setTimeStamp(time(nullptr));
    // A start order leaves the job id unset here. sendMigrateStartToMaster fills it in for the
    // master, while the startd orders of startMigration go out without it.
    if (type != MigrateParms::MIGRATE_START) p->zelmarJobId = s->zelmarJobID();
    return p;
}

// The order in a transaction that holds the record; queued to the startd or
// the master of m. Nonzero when queued.
int queueOrder(RkDaemon* d, ScheddMigrateParms* p, ScheddStep* ss, QvMachine* m, unsigned kind) {
    // Uses up the caller's reference: once the transaction is built it alone keeps the order
    // alive, so callers must not touch p after this call.
    auto* t = new ScheddMigrateOrderOutboundTransaction(p, ss, kind);
    p->rel_ref(Label);
    if (d == nullptr || m == nullptr) {
        // Without a daemon or a machine nothing will ever queue the transaction. Taking and
        // dropping one reference ends it, and the order and record it holds go with it.
        t->get_ref(Label);
        t->rel_ref(Label);
        return 0;
    }
    if (kind == QV_XactStartd) return d->queueStartd(t, m);
    return m->queueStreamMaster(t);
}

// The record of the step: the one given, else the daemon's (a reference
// taken either way, released by releaseRecord).
ScheddStep* recordOf(RkDaemon* d, RkStep* s) { return d != nullptr ? d->findStep(s, Label) : nullptr; }
void releaseRecord(ScheddStep* ss) {
    if (ss != nullptr) ss->rel_stepRef(Label);
}

// Sends one job command to the machines the step holds at the moment of the call, so changes to
// the machine list have to be made beforehand. Either host list may be null when the command does
// not need it.
void sendJobCmd(RkDaemon* d, RkStep* s, int cmd, const char* tag, time_t when, Vector<string>* from,
                Vector<string>* to) {
    if (d == nullptr) return;
    static const char* const fn = "RkStep::sendMigrationJobCmd";
    string id = s->id();
    auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    // Our own reference keeps the communique alive until the last use below, whatever
    // sendHierJobCmd does with its own.
    hc->get_ref(fn);
    dprintfx(D_HIERARCHY, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag, fn, id.c_str());
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = s->getFirstMachine(link); m != nullptr; m = s->getNextMachine(link)) {
        hc->addDestination(m->name());
        dprintfx(D_HIERARCHY, "%s: %s: Added destination machine %s for step %s.\n", tag, fn, m->name().c_str(),
                 id.c_str());
    }
    d->sendHierJobCmd(hc, id, cmd, nullptr, when, false, nullptr, from, to, 0, 0, nullptr);
    hc->rel_ref(fn);
}

// A machine without a status does not count as being in the state.
bool anyMachineIn(RkStep* s, Status::state_code st) {
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = s->getFirstMachine(link); m != nullptr; m = s->getNextMachine(link)) {
        Status* status = s->machineStatus(*m);
        if (status != nullptr && status->state() == st) return true;
    }
    return false;
}
}  // namespace

// Sends one order per pair, to the arrival's startd. The host lists must be set and the arrivals
// already added to the migration nodes, because the walk finds arrivals through those nodes. The
// step's own state is left to the caller, which requeues it as pending afterwards.
void RkStep::startMigration(ScheddStep* ss) {
    static const char* const fn = "void RkStep::startMigration(ScheddStep*)";
    RkDaemon* d = daemonNow();
    // The list of migration machines is built anew below, so entries of an earlier migration must
    // not stay in it: abortMigration and handleMigrateTerminate wait on whatever it holds.
    removeMigrationMachines();
    UiLink<Node>* node_link = nullptr;
    for (Node* n = getFirstMigrationNode(node_link); n != nullptr; n = getNextMigrationNode(node_link)) {
        UiLink<QvMachine>* link = nullptr;
        for (QvMachine* m = n->getFirstMachine(link); m != nullptr; m = n->getNextMachine(link)) {
            // The departure is the name at the arrival's position.
            const int i = positionOf(migrateToHosts(), m->name());
            // The migration nodes also hold machines that are not arrivals, such as the
            // departures, and those get no order. With departures n1, n2 and arrivals n5, n6,
            // machine n6 is found at position 1 and takes its tasks from n2.
            if (i < 0) continue;
            if (i >= migrateFromHosts().size()) {
                dprintfx(D_ALWAYS, "%s: No departure machine for arrival machine %s of step %s.\n", fn,
                         m->name().c_str(), id().c_str());
                continue;
            }
            const string from = migrateFromHosts()[i];
            Status* st = addMigrationMachine(*m);
            // Set before the order is queued, since the failure handler turns an arrival back to
            // IDLE only if it finds it PENDING.
            if (st != nullptr) st->state(Status::STATE_MIGRATE_PENDING);
            ScheddMigrateParms* p = newOrder(this, MigrateParms::MIGRATE_START);
            p->fromHosts.insert(from);
            p->toHosts.insert(m->name());
            // The link still points at m, so this is the usage of the arrival on this very node.
            if (NodeMachineUsage* u = n->machineUsage(link)) p->cpuUsages(u->cpuUsages());
            dprintfx(D_ALWAYS, "%s: Sending MigrateOrder to Quarv_startd on %s to migrate tasks from %s.\n",
                     id().c_str(), m->name().c_str(), from.c_str());
            queueOrder(d, p, ss, m, QV_XactStartd);
        }
    }
    sendJobCmd(d, this, MigrateStartingJobCmd, "H_JOB_MIGRATE_START", dispatched(), &migrateFromHosts(), nullptr);
}

// Asks the other side how far a migration has come. A pending step asks its arrival startds, a
// running one asks the master of the launcher host; in any other state nothing is sent.
void RkStep::verifyMigrateStatus(ScheddStep* ss) {
    RkDaemon* d = daemonNow();
    if (d == nullptr) return;
    auto verify = [&](QvMachine* m, unsigned kind) {
        auto* u = new ScheddMigrateUpdateData(MigrateUpdateData::UPDATE_FROM_SCHEDD, MigrateUpdateData::MIGRATE_VERIFY,
                                              ss, false);
        // The reference covers the time until the transaction has been built around the update,
        // after which the transaction carries it.
        u->get_ref(Label);
        auto* t = new MigrateUpdateOutboundTransaction(u, QV_XactSchedd, kind);
        u->rel_ref(Label);
        if (kind == QV_XactStartd) d->queueStartd(t, m);
        else m->queueStreamMaster(t);
    };
    if (state() == STATE_MIGRATE_PENDING) {
        UiLink<QvMachine>* link = nullptr;
        for (QvMachine* m = getFirstMigrationMachine(link); m != nullptr; m = getNextMigrationMachine(link)) {
            Status* st = migrationMachineStatus(*m);
            // An arrival that already reported RUNNING needs no question. One without a status is
            // asked as well.
            if (st == nullptr || st->state() != Status::STATE_MIGRATE_RUNNING) verify(m, QV_XactStartd);
        }
    } else if (state() == STATE_MIGRATE_RUNNING) {
        if (QvMachine* master = QvMachine::get_machine(zelmarNvxHostname().c_str())) verify(master, QV_XactMaster);
    }
}

void RkStep::sendMigrateAbort(QvMachine* m, QV_RouteDaemon kind) {
    if (m == nullptr || (kind != QV_XactStartd && kind != QV_XactMaster)) return;
    RkDaemon* d = daemonNow();
    ScheddStep* ss = recordOf(d, this);
    dprintfx(D_ALWAYS, "Sending MigrateAbort to %s on %s for job step %s.\n", kindName(kind), m->name().c_str(),
             id().c_str());
    // The order's transaction holds the record on its own account, so the reference from recordOf
    // can be released as soon as the order is queued.
    queueOrder(d, newOrder(this, MigrateParms::MIGRATE_ABORT), ss, m, kind);
    releaseRecord(ss);
}

// Returns how many parties still have to answer, and 0 means that nothing is left to wait for.
// With arrivals PENDING, TERMINATING and IDLE and the ZDCR state RUNNING, two orders go out and
// the result is 3: the TERMINATING arrival is counted without a new order and the IDLE one is
// skipped.
int RkStep::abortMigration() {
    int outstanding = 0;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = getFirstMigrationMachine(link); m != nullptr; m = getNextMigrationMachine(link)) {
        Status* st = migrationMachineStatus(*m);
        if (st == nullptr) continue;
        if (st->state() == Status::STATE_MIGRATE_PENDING || st->state() == Status::STATE_MIGRATE_RUNNING) {
            sendMigrateAbort(m, QV_XactStartd);
            // Marking the arrival at once makes a repeated call harmless: it is counted again but
            // gets no second order.
            st->state(Status::STATE_MIGRATE_TERMINATING);
            ++outstanding;
        } else if (st->state() == Status::STATE_MIGRATE_TERMINATING) {
            ++outstanding;
        }
    }
    if (migrateZdcrState() == ZDCR_RUNNING) {
        sendMigrateAbort(QvMachine::get_machine(zelmarNvxHostname().c_str()), QV_XactMaster);
        migrateZdcrState(ZDCR_TERMINATING);
        ++outstanding;
    } else if (migrateZdcrState() == ZDCR_TERMINATING) {
        ++outstanding;
    }
    return outstanding;
}

// Takes the result of each pair once zdcr_migrate has ended. It can be called repeatedly and gets
// past the first loop only when no departure of a successful pair is still RUNNING; then it
// replaces the machines and pauses the step.
void RkStep::handleZdcrMigrateComplete(ScheddStep* ss) {
    static const char* const fn = "void RkStep::handleZdcrMigrateComplete(ScheddStep*)";
    RkDaemon* d = daemonNow();
    // Any state but NOT_RUNNING stops here, ZDCR_TERMINATING and ZDCR_STATE_UNKNOWN included.
    if (migrateZdcrState() != ZDCR_NOT_RUNNING) {
        dprintfx(D_CKPT, "%s: zdcr_migrate is running for step %s\n", fn, id().c_str());
        return;
    }
    const int pairs = std::min(migrateFromHosts().size(), migrateToHosts().size());
    // A result the helper did not give counts as a failed pair.
    auto result = [&](int i) { return i < migrateStatus().size() ? migrateStatus()[i] : -1; };
    for (int i = 0; i < pairs; ++i) {
        if (result(i) != 0) {
            QvMachine* arrival = QvMachine::get_machine(migrateToHosts()[i].c_str());
            Status* st = arrival != nullptr ? migrationMachineStatus(*arrival) : nullptr;
            if (st != nullptr && st->state() == Status::STATE_MIGRATE_RUNNING)
                sendMigrateAbort(arrival, QV_XactStartd);
            continue;
        }
        QvMachine* departure = QvMachine::get_machine(migrateFromHosts()[i].c_str());
        Status* st = departure != nullptr ? machineStatus(*departure) : nullptr;
        dprintfx(D_CKPT, "%s: state of departure machine %s is %s\n", fn, migrateFromHosts()[i].c_str(),
                 st != nullptr ? st->stateName() : "UNKNOWN");
        // Its tasks have not left yet: its COMPLETED brings us back.
        if (st != nullptr && st->state() == Status::STATE_RUNNING) return;
    }
    // Replacement waits until the loop above has passed every pair, so an early return there
    // leaves the record's machines untouched.
    for (int i = 0; i < pairs; ++i)
        if (result(i) == 0) ss->replaceMigrationMachine(migrateFromHosts()[i], migrateToHosts()[i]);
    if (d != nullptr) d->requeueStep(ss, STATE_MIGRATE_PAUSED);
    // Sent after the replacements, as sendJobCmd reads the machine list when it is called.
    sendJobCmd(d, this, MigrateReadyJobCmd, "H_MIGRATE_READY", 0, &migrateFromHosts(), &migrateToHosts());
    for (int i = 0; i < ss->machineCount(); ++i) ss->requeueStep(i, Status::STATE_MIGRATE_PAUSED);
    // Brings the step's own statuses to PAUSED where the record's requeue did not already do so.
    // handleMigrateResume counts on this, as it holds back while it finds a PAUSED machine.
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = getFirstMachine(link); m != nullptr; m = getNextMachine(link))
        if (Status* st = machineStatus(*m); st != nullptr && st->state() != Status::STATE_MIGRATE_PAUSED)
            st->state(Status::STATE_MIGRATE_PAUSED);
}

// Meant to be called again as machines leave the pause: it returns early until the last one is no
// longer PAUSED and then finishes the migration in one go.
void RkStep::handleMigrateResume(ScheddStep* ss) {
    if (anyMachineIn(this, Status::STATE_MIGRATE_PAUSED)) return;
    if (RkDaemon* d = daemonNow()) d->requeueStep(ss, STATE_RUNNING);
    sendMigrateResume();
    // Both end updates must go out before removeMigrateData, which empties the arrival list they
    // copy and sets the port of the waiting command to -1.
    sendMigrateEnd(QV_XactCM);
    sendMigrateEnd(QV_XactAPI);
    updateScheduler();
    removeMigrateData();
    sendMigrateCompleteJobCmd();
}

// Needs no record from its caller, since it fetches one for the transaction and releases it again.
// If the launcher host has no machine object, queueOrder drops the order.
void RkStep::sendMigrateResume() {
    RkDaemon* d = daemonNow();
    ScheddStep* ss = recordOf(d, this);
    QvMachine* master = QvMachine::get_machine(zelmarNvxHostname().c_str());
    dprintfx(D_ALWAYS, "Sending MigrateOrder(resume) to Quarv_master on %s for job step %s.\n",
             zelmarNvxHostname().c_str(), id().c_str());
    queueOrder(d, newOrder(this, MigrateParms::MIGRATE_RESUME), ss, master, QV_XactMaster);
    releaseRecord(ss);
}

// The master gets the whole migration in one order, with both complete host lists, where each
// startd got just its own pair.
void RkStep::sendMigrateStartToMaster(ScheddStep* ss) {
    ScheddMigrateParms* p = newOrder(this, MigrateParms::MIGRATE_START);
    p->zelmarJobId = zelmarJobID();
    p->fromHosts = migrateFromHosts();
    p->toHosts = migrateToHosts();
    p->messageOption = static_cast<MigrateMessageOption_t>(migrateMessageOption());
    dprintfx(D_ALWAYS, "Sending MigrateOrder to Quarv_master on %s for job step %s.\n", zelmarNvxHostname().c_str(),
             id().c_str());
    queueOrder(daemonNow(), p, ss, QvMachine::get_machine(zelmarNvxHostname().c_str()), QV_XactMaster);
}

// Ends the migration once nobody has to be waited for. It returns 1 while the helper or an arrival
// is still active without an abort, and 0 both when aborts are outstanding and when the migration
// has been ended here, so 0 alone does not mean that the data is gone.
int RkStep::handleMigrateTerminate(ScheddStep* ss) {
    if (migrateZdcrState() == ZDCR_RUNNING) return 1;
    bool terminating = migrateZdcrState() == ZDCR_TERMINATING;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = getFirstMigrationMachine(link); m != nullptr; m = getNextMigrationMachine(link)) {
        Status* st = migrationMachineStatus(*m);
        if (st == nullptr) continue;
        if (st->state() == Status::STATE_MIGRATE_PENDING || st->state() == Status::STATE_MIGRATE_RUNNING) return 1;
        if (st->state() == Status::STATE_MIGRATE_TERMINATING) terminating = true;
    }
    // With one arrival IDLE and one TERMINATING we stop here and keep the migration data. The next
    // call, after the second has settled, goes on to the end.
    if (terminating) return 0;
    RkDaemon* d = daemonNow();
    if (d != nullptr) {
        // Requests that came in during the migration are carried out now, and the first that
        // applies wins: completion before removal before vacating. Only with none of them does the
        // step go back to RUNNING.
        if (completePending()) d->handleCompletion(ss);
        else if (removePending()) d->removeStep(ss, nullptr);
        else if (vacatePending()) d->vacateStep(ss, nullptr);
        else {
            sendMigrateCompleteJobCmd();
            d->requeueStep(ss, STATE_RUNNING);
        }
    }
    // The updates read the data that removeMigrateData clears, so they come first.
    sendMigrateEnd(QV_XactCM);
    sendMigrateEnd(QV_XactAPI);
    removeMigrateData();
    return 0;
}

// One failed order fails the whole migration. The party that could not be reached is first taken
// out of the waiting, then the others are aborted, and the migration ends at once if there are
// none.
void RkStep::handleMigrateStartOrderFailure(ScheddStep* ss, const string& machine, unsigned kind) {
    RkDaemon* d = daemonNow();
    if (kind == QV_XactStartd) {
        QvMachine* m = QvMachine::get_machine(machine.c_str());
        Status* st = m != nullptr ? migrationMachineStatus(*m) : nullptr;
        // IDLE keeps abortMigration from sending an abort to the very startd that could not be
        // reached, and from waiting for its answer.
        if (st != nullptr && st->state() == Status::STATE_MIGRATE_PENDING) st->state(Status::STATE_IDLE);
    } else if (kind == QV_XactMaster) {
        // NOT_RUNNING does the same for the master: abortMigration neither orders nor counts it.
        migrateZdcrState(ZDCR_NOT_RUNNING);
        cancelMigrateTimer();
    }
    string text;
    dprintfToBuf(text, 0x82, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", dprintf_command(),
                 "MigrateStart", machine.c_str());
    // Return code and text have to be in place before sendMigrateEnd, which copies both into its
    // update.
    migrateReturnCode(MigrateUpdateData::MIGRATE_FAILED);
    appendMigrateMessages(text);
    // A failure towards the negotiator skips the abort altogether and goes straight to the
    // cleanup. Otherwise a nonzero count leaves the migration data in place, since the answers to
    // the aborts are still to come.
    if (kind != QV_XactCM && abortMigration() != 0) {
        if (d != nullptr) d->requeueStep(ss, STATE_MIGRATE_TERMINATING);
    } else {
        sendMigrateEnd(QV_XactAPI);
        if (kind != QV_XactCM) {
            sendMigrateEnd(QV_XactCM);
            sendMigrateCompleteJobCmd();
        }
        removeMigrateData();
        // A step that has meanwhile moved to some other state is not pulled back to RUNNING.
        if (d != nullptr && (state() == STATE_MIGRATE_PENDING || state() == STATE_MIGRATE_RUNNING))
            d->requeueStep(ss, STATE_RUNNING);
    }
    if (d != nullptr) d->storeCompleteStepStatus(this, state());
}

// A party that cannot be told to abort will not answer either. It is moved out of TERMINATING so
// that handleMigrateTerminate no longer waits for it.
void RkStep::handleMigrateAbortOrderFailure(ScheddStep* ss, const string& machine, unsigned kind) {
    if (kind == QV_XactStartd) {
        QvMachine* m = QvMachine::get_machine(machine.c_str());
        Status* st = m != nullptr ? migrationMachineStatus(*m) : nullptr;
        if (st != nullptr && st->state() == Status::STATE_MIGRATE_TERMINATING) st->state(Status::STATE_IDLE);
    } else if (kind == QV_XactMaster) {
        // UNKNOWN is neither RUNNING nor TERMINATING, the two states handleMigrateTerminate looks
        // for, so the end is not held up by the master.
        migrateZdcrState(ZDCR_STATE_UNKNOWN);
    }
    handleMigrateTerminate(ss);
    if (RkDaemon* d = daemonNow()) d->storeCompleteStepStatus(this, state());
}

// Reports the outcome to the negotiator or to the command that asked for the migration. It copies
// code, results, messages and arrivals from the step, and so must run before removeMigrateData.
void RkStep::sendMigrateEnd(QV_RouteDaemon kind) {
    static const char* const fn = "virtual void RkStep::sendMigrateEnd(QV_RouteDaemon)";
    RkDaemon* d = daemonNow();
    if (d == nullptr) return;
    auto* u = new MigrateUpdateData();
    u->get_ref(Label);
    u->stepId = id();
    u->event = MigrateUpdateData::MIGRATE_END;
    u->sendingProcess = MigrateUpdateData::UPDATE_FROM_SCHEDD;
    u->migrateReturnCode = migrateReturnCode();
    u->migrateStatus = migrateStatus();
    u->migrateMsg += migrateMessages();
    u->toHostList = migrateToHosts();
    if (kind == QV_XactCM) {
        const string& scheduler = job() != nullptr ? job()->schedulerId() : string();
        // The negotiator hears of it only when the job names no scheduler or our own; for a
        // foreign scheduler's job nothing is queued.
        if (scheduler.length() == 0 || scheduler == RkDaemon::OwnSchedulerId) {
            u->migrateStartTime = ckptStartTime();
            u->migrateEndTime = static_cast<int>(time(nullptr));
            d->queueNegotiator(new MigrateUpdateOutboundTransaction(u, QV_XactSchedd, QV_XactCM));
        }
    } else if (kind == QV_XactAPI) {
        // Port -1 means that no command waits for the answer, as after a start by
        // RmStartJobMigrationInboundTransaction.
        if (migrateCmdPort() != -1) {
            auto* t = new MigrateUpdateOutboundTransaction(u, QV_XactSchedd, QV_XactAPI);
            // A machine that cannot be had releases the transaction.
            if (d->queueAPI(t, migrateCmdMachine(), migrateCmdPort()) == 0)
                dprintfx(D_ALWAYS, "%s Unable to send migrate failure transaction to host %s, machine object not found.\n",
                         id().c_str(), migrateCmdMachine().c_str());
        }
    } else {
        dprintfx(D_ALWAYS, "%s The specified destinaiton daemon (%s) is not valid\n", fn, kindName(kind));
    }
    u->rel_ref(Label);
}

void RkStep::sendMigrateCompleteJobCmd() {
    sendJobCmd(daemonNow(), this, MigrateCompleteJobCmd, "H_JOB_MIGRATE_COMPLETE", 0, nullptr, nullptr);
}

// Last step of a migration, after the end updates. It resets the progress flag, the command's
// address and the ZDCR state, drops the hosts and migration nodes, and then stores the step so
// that the saved status matches.
void RkStep::removeMigrateData() {
    taskMigrationInProgress(0);
    migrateCmdPort(-1);
    migrateCmdMachine(string());
    migrateZdcrState(ZDCR_NOT_RUNNING);
    migrateFromHosts().clear();
    migrateToHosts().clear();
    migrateReservationId(string());
    removeMigrationNodes();
    refreshMigrationMachineList();
    if (RkDaemon* d = daemonNow()) d->storeCompleteStepStatus(this, state());
}

// Picks up a migration from the state the step was in when the schedd went down; the step states
// not listed need nothing.
void RkStep::recoverMigration(ScheddStep* ss) {
    RkDaemon* d = daemonNow();
    if (d == nullptr) return;
    switch (state()) {
        case STATE_MIGRATE_PENDING:
            // startMigration enters the arrivals in this list before it queues their orders, so an
            // empty list means that there is no startd to ask.
            if (migrationMachines().count() > 0) {
                verifyMigrateStatus(ss);
            } else {
                // The order never reached the arrival startds.
                string text;
                dprintfToBuf(text, 2,
                             "%1$s: Cannot migrate job step %2$s because a Quarvel daemon terminated before the "
                             "migration request could be processed.\n",
                             dprintf_command(), id().c_str());
                appendMigrateMessages(text);
                migrateReturnCode(MigrateUpdateData::MIGRATE_FAILED);
                // With no arrivals to wait for, this ends the migration right away unless the ZDCR
                // state still holds it, and the step runs on where it was.
                handleMigrateTerminate(ss);
            }
            d->verifyJobStatus(ss);
            break;
        case STATE_MIGRATE_RUNNING:
            verifyMigrateStatus(ss);
            d->verifyJobStatus(ss);
            break;
        case STATE_MIGRATE_PAUSED:
            d->verifyJobStatus(ss);
            abortMigration();
            d->verifyJobStatus(ss);
            break;
        case STATE_MIGRATE_TERMINATING:
            // Gives the abort to arrivals still PENDING or RUNNING; those already TERMINATING get
            // no new order.
            abortMigration();
            d->verifyJobStatus(ss);
            break;
        default: break;
    }
}
