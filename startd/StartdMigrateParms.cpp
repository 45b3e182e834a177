#include "startd/StartdMigrateParms.h"

#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "config/QvMachine.h"
#include "fwork/RouteDaemon.h"
#include "startd/StartdMigrateUpdateData.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdMigrateParms::~StartdMigrateParms() = default;

void StartdMigrateParms::sendStartError(const string& message) {
    static const char* fn = "void StartdMigrateParms::sendStartError(string&)";
    QvMachine* schedd = requestingMachine.empty() ? nullptr : QvMachine::find_machine(requestingMachine.data());
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
                 stepId.data(), requestingMachine.data());
        return;
    }
    auto* u = new StartdMigrateUpdateData;
    u->stepId = stepId;
    u->event = MigrateUpdateData::MIGRATE_END;
    u->migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED;
    u->sendingProcess = MigrateUpdateData::UPDATE_FROM_STARTD;
    u->migrateMsg = message;
    schedd->queueSchedd(new MigrateUpdateOutboundTransaction(u, QV_XactStartd, QV_XactSchedd));
    schedd->rel_ref(fn);
}
