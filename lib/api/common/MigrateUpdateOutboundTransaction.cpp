#include "api/common/MigrateUpdateOutboundTransaction.h"

#include "api/common/MigrateUpdateData.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* data, unsigned from,
                                                                   unsigned to, int retryLimit)
    : UpdateOutboundTransaction(MigrateUpdateCmd, retryLimit), _data(data) {
    _data->get_ref(nullptr);
    origin(from);
    destination(to);
}

MigrateUpdateOutboundTransaction::~MigrateUpdateOutboundTransaction() { _data->rel_ref(nullptr); }

bool MigrateUpdateOutboundTransaction::answers(unsigned to) { return to == QV_XactSchedd || to == QV_XactMaster; }

void MigrateUpdateOutboundTransaction::do_command() {
    if (!sendRecord(_data)) return;
    if (!answers(destination())) return;
    // The update went out: a missing answer does not send it again.
    int ack = 0;
    if (!receive_ack(ack)) {
        dprintfx(D_ALWAYS, "%s: No answer to migration update %s for step %s.\n", dprintf_command(),
                 _data->eventName(), _data->stepId.data());
        return;
    }
    _answer = ack;
    // The master no longer runs a migrate program for the step.
    if (_data->event == MigrateUpdateData::MIGRATE_VERIFY && destination() == QV_XactMaster && ack == 0) {
        dprintfx(D_CKPT, "%s: The master runs no migrate program for step %s.\n", dprintf_command(),
                 _data->stepId.data());
        _data->abortMigration();
    }
}

int MigrateUpdateOutboundTransaction::reInit(int) {
    return retryOrGiveUp("Migration", _data->eventName(), _data->stepId.data());
}
