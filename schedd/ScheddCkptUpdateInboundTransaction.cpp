/*
 * Receives one checkpoint update from the stream, checks that the peer is a daemon, and hands it
 * to runProcessData. The update object carries the result back: send_ack says whether an answer is
 * due and okayToCkpt is the answer itself. The reference taken at the start is released on each
 * way out.
 */
#include "schedd/ScheddCkptUpdateInboundTransaction.h"

#include "fwork/StreamSecurity.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddCkptUpdateData.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "util/dprintf.h"

namespace {
constexpr const char* UpdateLabel = "ScheddCkptUpdate";
}

ScheddCkptUpdateInboundTransaction::~ScheddCkptUpdateInboundTransaction() = default;

void ScheddCkptUpdateInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ CkptUpdate\n");
    RkDaemon* d = RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                                   : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ScheddCkptUpdateData* u = new ScheddCkptUpdateData(d);
    u->get_ref(UpdateLabel);
    stream->decode();
    // Decoding fills the object already made, which is why the concrete type with its daemon
    // pointer is kept.
    Element* e = u;
    // The tests run in order: the rest of the record is skipped only after a good decode.
    if (!Element::route_decode(*stream, e) || !stream->skiprecord() || d == nullptr) {
        dprintfx(D_ALWAYS, "Checkpoint update: the update could not be received.\n");
        status_ = 0;
        u->rel_ref(UpdateLabel);
        return;
    }
    // Only daemons report a checkpoint: an update marks a step restartable.
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    if (who == nullptr || !who->isDaemon()) {
        dprintfx(D_ALWAYS, "Checkpoint update (%s) for step %s from %s refused: the sender is not a daemon.\n",
                 u->eventName(), u->stepId.c_str(), machine != nullptr ? machine->name().c_str() : "");
        u->rel_ref(UpdateLabel);
        return;
    }
    dprintfx(D_CKPT, "Checkpoint update %s for step %s: return code %d, start %d, end %d.\n", u->eventName(),
             u->stepId.c_str(), u->returnCode, u->startTime, u->endTime);
    u->runProcessData();
    // For an unknown step runProcessData returns -1 with send_ack still false, so nothing is
    // answered.
    if (u->send_ack) {
        stream->encode();
        int ok = u->okayToCkpt;
        if (!stream->route(ok) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "Checkpoint update: the answer for step %s could not be sent.\n", u->stepId.c_str());
    }
    u->rel_ref(UpdateLabel);
}
