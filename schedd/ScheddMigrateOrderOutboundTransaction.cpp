/*
 * Carries one migration order for a step record and decides what happens when it cannot be
 * delivered. The constructor pins the record and remembers its step, and the destructor unpins it.
 * In between, reInit counts the failed tries and, once they are used up, passes the failure on
 * while holding the record's lock.
 */
#include "schedd/ScheddMigrateOrderOutboundTransaction.h"

#include "api/common/MigrateParms.h"
#include "fwork/Machine.h"
#include "fwork/NetProcess.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr const char* RefLabel = "ScheddMigrateOrderOutboundTransaction";
}

ScheddMigrateOrderOutboundTransaction::ScheddMigrateOrderOutboundTransaction(MigrateParms* p, ScheddStep* ss,
                                                                             unsigned to)
    : MigrateOrderOutboundTransaction(p), schedd_step(ss), rk_step(ss != nullptr ? ss->step() : nullptr) {
    if (schedd_step != nullptr) schedd_step->get_stepRef(RefLabel);
    origin(QV_XactSchedd);
    destination(to);
}

ScheddMigrateOrderOutboundTransaction::~ScheddMigrateOrderOutboundTransaction() {
    if (schedd_step != nullptr) schedd_step->rel_stepRef(RefLabel);
}

void ScheddMigrateOrderOutboundTransaction::startOrderFailed(RkStep* step, const string& machine) {
    step->handleMigrateStartOrderFailure(schedd_step, machine, destination());
}

void ScheddMigrateOrderOutboundTransaction::abortOrderFailed(RkStep* step, const string& machine) {
    step->handleMigrateAbortOrderFailure(schedd_step, machine, destination());
}

int ScheddMigrateOrderOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int ScheddMigrateOrderOutboundTransaction::reInit(int)";
    // The count is raised before it is tested: with a limit of 3, three calls requeue the order
    // and the fourth goes on to the failure handling.
    ++_retry_count;
    if (_retry_count <= _retry_limit) {
        _requeue = 1;
        return RETRY;
    }
    if (schedd_step == nullptr || rk_step == nullptr) return DEQUEUE;
    // Without a peer machine the handlers get an empty name, so they must not count on a real one.
    const string machine = peerMachine() != nullptr ? peerMachine()->name() : string();
    schedd_step->Lock(fn);
    switch (_parms->type) {
        case MigrateParms::MIGRATE_START: startOrderFailed(rk_step, machine); break;
        case MigrateParms::MIGRATE_ABORT: abortOrderFailed(rk_step, machine); break;
        case MigrateParms::MIGRATE_RESUME:
            // The cast gives null when the process is not an RkDaemon; the failed resume then
            // changes nothing.
            if (auto* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) {
                dprintfx(D_ALWAYS, "%s: The resume order for step %s could not be sent to %s; the step is vacated.\n",
                         fn, rk_step->id().data(), machine.data());
                d->vacateStep(schedd_step, nullptr);
            }
            break;
    }
    schedd_step->UnLock(fn);
    return DEQUEUE;
}
