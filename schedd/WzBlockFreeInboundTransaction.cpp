#include "schedd/WzBlockFreeInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/WzBlockFreeOutboundTransaction.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

WzBlockFreeInboundTransaction::~WzBlockFreeInboundTransaction() = default;

void WzBlockFreeInboundTransaction::do_command() {
    string id, block;
    stream->decode();
    status_ = stream->route(id);
    if (!status_) {
        dprintfx(D_ALWAYS, "WzBlockFreeInboundTransaction: Cannot receive step id.\n");
        return;
    }
    status_ = stream->route(block);
    if (!status_) {
        dprintfx(D_ALWAYS, "WzBlockFreeInboundTransaction: Cannot receive block name.\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "Receive WzBlockFreeCmd(%s) for step %s.\n", block.c_str(), id.c_str());
    status_ = send_ack(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "WzBlockFreeInboundTransaction: Error sending acknowledgement for step %s.\n", id.c_str());
        return;
    }
    dprintfx(D_FULLDEBUG, "Forward WzBlockFreeCmd to CM.\n");
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess))
        d->queueNegotiator(new WzBlockFreeOutboundTransaction(id, block));
}
