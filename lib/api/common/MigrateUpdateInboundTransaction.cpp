#include "api/common/MigrateUpdateInboundTransaction.h"

#include "api/common/MigrateUpdateData.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

MigrateUpdateInboundTransaction::~MigrateUpdateInboundTransaction() = default;

int MigrateUpdateInboundTransaction::receiveData(MigrateUpdateData* data) {
    data->sendingMachine = "";
    if (stream == nullptr) return -1;
    stream->decode();
    Element* e = data;
    if (!Element::route_decode(*stream, e)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive migration update data.\n", dprintf_command());
        return -1;
    }
    if (!stream->skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Cannot end the record of the migration update for step %s.\n", dprintf_command(),
                 data->stepId.data());
        return -1;
    }
    if (machine != nullptr) data->sendingMachine = machine->name();
    return 0;
}
