/*
 * Periodically asks the master on a step's host to verify a running migration. The constructor
 * pins the record and looks up the host, IntervalAction queues the request under the step lock,
 * and the destructor or destroy ends the cycle.
 */
#include "schedd/MigrateTimer.h"

#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "config/QvMachine.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMigrateUpdateData.h"
#include "schedd/ScheddStep.h"

MigrateTimer::MigrateTimer(ScheddStep* ss) : schedd_step(ss), rk(nullptr) {
    schedd_step->get_stepRef("MigrateTimer::MigrateTimer(ScheddStep*)");
    RkStep* step = schedd_step->step();
    // Looked up once. If the step or the machine is missing, rk stays null and the timer fires
    // without sending anything.
    if (step != nullptr) rk = QvMachine::get_machine(step->zelmarNvxHostname().c_str());
}

MigrateTimer::~MigrateTimer() {
    IntervalTimer::update_interval(0);
    // IntervalAction uses schedd_step, so the reference may be dropped only after a running action
    // has finished.
    wait_till_inactive();
    schedd_step->rel_stepRef("virtual MigrateTimer::~MigrateTimer()");
}

void MigrateTimer::destroy() {
    update_interval(0);
    wait_till_inactive();
    delete this;
}

int MigrateTimer::queueToMaster(OutboundTransAction* t) { return rk->queueStreamMaster(t); }

void MigrateTimer::IntervalAction() {
    const char* fn = "virtual void MigrateTimer::IntervalAction()";
    schedd_step->Lock(fn);
    RkStep* step = schedd_step->step();
    if (step != nullptr && rk != nullptr && step->zdcr_state() == ZDCR_RUNNING) {
        ScheddMigrateUpdateData* data = new ScheddMigrateUpdateData(
            ScheddMigrateUpdateData::UPDATE_FROM_SCHEDD, ScheddMigrateUpdateData::MIGRATE_VERIFY, schedd_step, false);
        MigrateUpdateOutboundTransaction* t =
            new MigrateUpdateOutboundTransaction(data, QV_XactSchedd, QV_XactMaster);
        queueToMaster(t);
    }
    schedd_step->UnLock(fn);
}
