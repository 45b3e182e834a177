/*
 * Decodes return data from a peer, acknowledges it and hands it to the daemon for relaying. For
 * the final result of a job move it also queues a message to the job's old schedd. The ack covers
 * decoding only: it goes out before the relay, so the peer does not learn how the relay went.
 */
#include "schedd/RemoteReturnInboundTransaction.h"

#include "api/common/ReturnData.h"
#include "api/common/SubmitReturnData.h"
#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

RemoteReturnInboundTransaction::~RemoteReturnInboundTransaction() = default;

void RemoteReturnInboundTransaction::do_command() {
    static const char* const fn = "RemoteReturnInboundTransaction::do_command";
    dprintfx(D_MULTICLUSTER, "(MUSTER) %s: Received RemoteReturnCmd.\n", fn);
    stream->decode();
    // A peer's messages are bounded well below the stream's own limit.
    const unsigned limit = stream->maxDecodeLength();
    // The bound applies to this decode alone; the stream's earlier limit is put back right after
    // it, whether or not the decode succeeded.
    stream->setMaxDecodeLength(MaxString);
    Element* e = nullptr;
    const int decoded = Element::route_decode(*stream, e);
    stream->setMaxDecodeLength(limit);
    // An object of another class counts as a failure too: the cast gives null, and the object is
    // discarded below.
    ReturnData* data = decoded ? dynamic_cast<ReturnData*>(e) : nullptr;
    if (data == nullptr) {
        if (e != nullptr) Element::discard(e);
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot returnData object.\n", fn);
        status_ = send_ack(0);
        if (!status_) dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack = %d.\n", fn, 0);
        return;
    }
    // This reference keeps the data alive through the ack, the relay and the move handling; after
    // the release at the end, data must not be used.
    data->get_ref(fn);
    // Null for return data that is not from a submit; only the submit kind carries a job id and
    // schedd host.
    const auto* submit = dynamic_cast<SubmitReturnData*>(data);
    dprintfx(D_MULTICLUSTER,
             "(MUSTER) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d flags = "
             "%d timestamp = %d\nmessages = %s\n",
             data->getReturnCode(), data->getDestHostName().data(), data->getSocketPort(),
             static_cast<int>(data->getType()), data->getCmd(), static_cast<int>(data->getFlags()),
             static_cast<int>(data->getTimeStamp()), data->getMessages().data());
    if (submit != nullptr)
        dprintfx(D_MULTICLUSTER, "(MUSTER) %s: Return data of job %s from schedd %s.\n", fn,
                 submit->getJobId().data(), submit->getScheddHost().data());
    status_ = send_ack(1);
    if (!status_) dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack %d.\n", fn, 1);
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d != nullptr) {
        d->relayReturnData(data);
        // The final result of a move also tells the job's old schedd.
        if (data->getCmd() == MoveJobCmd && data->getFlags() == FINAL_DATA) {
            // Without a job id and host there is nobody to address, so the case is only logged.
            if (submit == nullptr)
                dprintfx(D_ALWAYS, "(MUSTER) %s: The final result of a move names no job; no schedd is told.\n", fn);
            else
                d->queueRemoveMovedJob(submit->getJobId(), submit->getScheddHost(), data->getReturnCode());
        }
    }
    data->rel_ref(fn);
}
