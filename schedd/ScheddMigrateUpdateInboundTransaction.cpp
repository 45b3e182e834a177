/*
 * Receives one migration update, applies it if a daemon sent it, and acknowledges it in every
 * case. The work on the step is done by ScheddMigrateUpdateData::runProcessData, which takes the
 * step's lock itself. The acknowledgement goes out only after that call returns, so a busy step
 * delays it.
 */
#include "schedd/ScheddMigrateUpdateInboundTransaction.h"

#include <cerrno>

#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"
#include "security/PeerIdentity.h"
#include "schedd/ScheddMigrateUpdateData.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

ScheddMigrateUpdateInboundTransaction::~ScheddMigrateUpdateInboundTransaction() = default;

void ScheddMigrateUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void ScheddMigrateUpdateInboundTransaction::do_command()";
    dprintfx(D_COMMAND, "@@@ MigrateUpdate\n");
    auto* data = new ScheddMigrateUpdateData;
    // The reference keeps the update alive through processing and logging until rel_ref at the
    // end.
    data->get_ref(fn);
    // Only daemons report a migration's progress; another sender's update
    // is answered as any other and changes nothing.
    const PeerIdentity* who = stream != nullptr ? StreamSecurity::peerOf(*stream) : nullptr;
    if (receiveData(data) == 0) {
        if (who == nullptr || !who->isDaemon())
            dprintfx(D_ALWAYS, "%s: Migration update %s for step %s from %s is ignored: the sender is not a daemon.\n",
                     fn, data->eventName(), data->stepId.data(), data->sendingMachine.data());
        else
            data->runProcessData();
    } else {
        dprintfx(D_ALWAYS, "%s: Cannot receive migration update data from %s.\n", fn,
                 machine != nullptr ? machine->name().data() : "");
        // Drops what is left of the unreadable record, so the stream can be turned round for the
        // acknowledgement.
        stream->skiprecord();
    }
    stream->encode();
    status_ = send_ack(1);
    if (!status_) dprintfx(D_ALWAYS, "Could not send ack after reveiving migrate update data, errno=%d.\n", errno);
    data->rel_ref(fn);
}
