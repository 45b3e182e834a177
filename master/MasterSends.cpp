// The master's sends to the daemons of its node: each holds the table lock
// for reading while it looks at the records and queues; a daemon without a
// record gets nothing.
#include <shared_mutex>

#include "api/common/CtlParms.h"
#include "config/QvMachine.h"
#include "fwork/FrameworkControlEntries.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "fwork/ProtocolResetCommand.h"
#include "fwork/RegionalManagerQueue.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransactionName.h"
#include "master/ControlSends.h"
#include "master/Master.h"
#include "thread/QvLockDumper.h"
#include "util/dprintf.h"

namespace {

// Builds the transactions that carry the master's control requests and puts them on the queue of
// the daemon concerned. Each send picks its destinations and makes a new transaction for each one,
// and queueToDaemon then finds the queue, creating some of them on first use. The schedd and the
// startd are reached through the local machine's record, the central, region and resource managers
// through the master's own queues. Sending ends with the queueing: no method here waits for a
// daemon's answer.
const char* const daemonNames[Master::MAX_DAEMON_COUNT] = {"central manager", "schedd",          "startd",
                                                            "keyboard daemon", "region manager", "resource manager",
                                                            "query helper"};

// The local machine's record with a reference for the caller, or null.
QvMachine* localMachine() {
    const string name = HostResolver::localName();
    QvMachine* m = QvMachine::find_machine(name.data());
    if (m == nullptr) {
        m = QvMachine::get_machine(name.data());
        // Only this fallback takes a reference by hand. The callers release one reference
        // whichever lookup found the record, so both paths must leave them one.
        if (m) m->get_ref(__PRETTY_FUNCTION__);
    }
    return m;
}

}  // namespace

// Makes no queue when the local machine has no record.
void Master::init_regional_manager_queues() {
    QvMachine* m = localMachine();
    if (m == nullptr) return;
    setRegionalManagerQueue(
        new RegionalManagerQueue("regmgr", centralRoles().regmgr_stream_port, AfInet, MachineQueue::QV_TOL), m);
    // Released only after the queue has been set, so the record stays valid throughout that call.
    m->rel_ref(__PRETTY_FUNCTION__);
}

// The range is tested before the table is read, so a negative or too large index gives false. The
// method takes no lock itself; the sends here call it with daemon_list_lock held.
bool Master::hasDaemonRecord(int index) {
    return index >= 0 && index < MAX_DAEMON_COUNT && daemon_processes[index] != nullptr;
}

// Hands t over and returns the queue's result, where 0 means not queued. The caller must not use t
// afterwards. The callers here hold daemon_list_lock.
int Master::queueToDaemon(int index, OutboundTransAction* t) {
    // Read before t is handed on, because the log line at the end needs the number when t may
    // already be gone.
    const int command = t->getCommand();
    int rc = 0;
    switch (index) {
    case CM:
        if (!hasNegotiatorQueue()) initCentralManagerQueues(centralRoles());
        rc = queueNegotiator(t);
        break;
    case SCHEDD:
    case STARTD: {
        QvMachine* m = localMachine();
        if (m == nullptr) {
            // No queue takes t on this path, so one reference is taken and dropped again to let
            // its count run out.
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
            break;
        }
        rc = index == SCHEDD ? m->queueSchedd(t) : m->queueStartd(t);
        m->rel_ref(__PRETTY_FUNCTION__);
        break;
    }
    case REGMGR:
        if (regionalManagerMachine() == nullptr) init_regional_manager_queues();
        rc = queueRegionalManager(t);
        break;
    case RESD:
        if (resourceManagerMachine() == nullptr) initResourceManagerQueue(centralRoles());
        rc = queueResourceManager(t);
        break;
    default:
        // An index without a case above is disposed of in the same way. Returning here also keeps
        // an index outside the table away from daemonNames below.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    dprintfx(D_DAEMON, "%s: %s (%d) %s for the %s.\n", __PRETTY_FUNCTION__, transaction_name(command), command,
             rc ? "queued" : "not queued", daemonNames[index]);
    return rc;
}

// Destination 1 means the schedd, 2 the startd and 3 both; another value sends nothing. For 3 two
// separate transactions are made, the startd's first.
void Master::sendDrainCommand(int destination) {
    if (NotFlag) return;
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    if ((destination == 2 || destination == 3) && hasDaemonRecord(STARTD))
        queueToDaemon(STARTD, new DrainCommand(QV_XactStartd));
    if ((destination == 1 || destination == 3) && hasDaemonRecord(SCHEDD))
        queueToDaemon(SCHEDD, new DrainCommand(QV_XactSchedd));
}

// Reads destination as sendDrainCommand does: 1 schedd, 2 startd, 3 both.
void Master::sendResumeCommand(int destination) {
    if (NotFlag) return;
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    if ((destination == 2 || destination == 3) && hasDaemonRecord(STARTD))
        queueToDaemon(STARTD, new ResumeCommand(QV_XactStartd));
    if ((destination == 1 || destination == 3) && hasDaemonRecord(SCHEDD))
        queueToDaemon(SCHEDD, new ResumeCommand(QV_XactSchedd));
}

namespace {

// Looks at the first class alone, so a list of "" and "small" counts as empty. The order of the
// tests matters: null and size are ruled out before element 0 is read.
bool emptyFirstClass(CtlParms* parms) {
    return parms == nullptr || parms->arguments.size() == 0 || parms->arguments[0].length() == 0;
}

}  // namespace

// Serves destination 2, the startd, alone. An empty class list is reported before the destination
// is looked at.
void Master::sendDrainClassCommand(int destination, CtlParms* parms) {
    // Keeps parms alive for the whole call; the matching release at the end is reached on each
    // path.
    if (parms) parms->get_ref(__PRETTY_FUNCTION__);
    if (emptyFirstClass(parms)) {
        dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n");
    } else {
        std::shared_lock<std::shared_mutex> g(daemon_list_lock);
        if (destination != 2)
            dprintfx(D_FULLDEBUG, "Unknown destination for the DRAINCLASS command \n");
        else if (hasDaemonRecord(STARTD))
            queueToDaemon(STARTD, new DrainClassCommand(parms));
    }
    if (parms) parms->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendResumeClassCommand(int destination, CtlParms* parms) {
    if (parms) parms->get_ref(__PRETTY_FUNCTION__);
    if (emptyFirstClass(parms)) {
        dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    } else {
        std::shared_lock<std::shared_mutex> g(daemon_list_lock);
        if (destination != 2)
            dprintfx(D_FULLDEBUG, "Unknown destination for the RESUMECLASS command \n");
        else if (hasDaemonRecord(STARTD))
            queueToDaemon(STARTD, new ResumeClassCommand(parms));
    }
    if (parms) parms->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendAcctEventCommand(CtlParms* parms) {
    if (parms) parms->get_ref(__PRETTY_FUNCTION__);
    {
        // The inner block ends the lock before parms is released, so nothing the release sets off
        // runs under it.
        std::shared_lock<std::shared_mutex> g(daemon_list_lock);
        if (parms && hasDaemonRecord(STARTD)) queueToDaemon(STARTD, new AcctEventCommand(parms));
    }
    if (parms) parms->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendSuspendCommand() {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    if (hasDaemonRecord(STARTD)) queueToDaemon(STARTD, new SuspendCommand);
}

// Does not ask for a daemon record: the flush goes to the central manager's queue, which
// queueToDaemon sets up if there is none yet.
void Master::sendFlushCommand() {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    queueToDaemon(CM, new FlushCommand);
}

namespace {

// The dumps' destinations, in the order they are sent.
struct DumpTarget {
    // The daemon's place in the process table, as hasDaemonRecord and queueToDaemon take it.
    int index;
    // The destination value written into the transaction, a different numbering from index.
    unsigned kind;
};
// Holds daemons for which queueToDaemon has a case; an index without one would have its
// transaction dropped there.
constexpr DumpTarget dumpTargets[] = {{Master::CM, QV_XactCM},
                                      {Master::SCHEDD, QV_XactSchedd},
                                      {Master::STARTD, QV_XactStartd},
                                      {Master::REGMGR, QV_XactRegMgr},
                                      {Master::RESD, QV_XactResd}};

}  // namespace

void Master::sendDumplogsCommand() {
    if (NotFlag) return;
    // The master's own logs are dumped before the table lock is taken, so the lock is not held
    // during that work.
    dumpDefaultPrinterLogs(__PRETTY_FUNCTION__);
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    for (const DumpTarget& d : dumpTargets)
        if (hasDaemonRecord(d.index)) queueToDaemon(d.index, new DumplogsCommand(d.kind));
}

void Master::sendDumplocksCommand() {
    if (NotFlag) return;
    dumpOwnLocks();
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    for (const DumpTarget& d : dumpTargets)
        if (hasDaemonRecord(d.index)) queueToDaemon(d.index, new DumplocksCommand(d.kind));
}

// The master's own lock states, beside the dumps its daemons write.
void Master::dumpOwnLocks() {
    // The dumper pointer is fetched and used only between this call and the unlock below, which
    // both branches reach.
    QvLockDumper::lockLockDumper();
    if (QvLockDumper* d = QvLockDumper::lockDumper()) {
        if (d->dumpToFile() < 0) dprintfx(D_ALWAYS, "%s: Failed to dump locking trace to file.\n", __PRETTY_FUNCTION__);
    } else {
        dprintfx(D_ALWAYS, "%s: The locking dump is disabled.\n", __PRETTY_FUNCTION__);
    }
    QvLockDumper::unlockLockDumper();
}

void Master::reset_protocol(string& host, int version) {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    // Differs from dumpTargets in order: the startd comes before the schedd, and the resource
    // manager before the region manager.
    static constexpr DumpTarget order[] = {{CM, QV_XactCM},
                                           {STARTD, QV_XactStartd},
                                           {SCHEDD, QV_XactSchedd},
                                           {RESD, QV_XactResd},
                                           {REGMGR, QV_XactRegMgr}};
    for (const DumpTarget& d : order) {
        if (!hasDaemonRecord(d.index)) continue;
        auto* t = new OutProtocolResetCommand(host, version, 0, 3);
        // Origin and destination are set before queueing, since the transaction is out of this
        // method's hands afterwards.
        t->origin(QV_XactMaster);
        t->destination(d.kind);
        queueToDaemon(d.index, t);
    }
}
