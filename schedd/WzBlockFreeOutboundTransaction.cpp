#include "schedd/WzBlockFreeOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

WzBlockFreeOutboundTransaction::WzBlockFreeOutboundTransaction(const string& stepId, const string& blockName)
    : OutboundTransAction(WzBlockFreeCmd, SockStream), step_id(stepId), block_name(blockName) {
    origin(QV_XactSchedd);
    destination(QV_XactCM);
}

WzBlockFreeOutboundTransaction::~WzBlockFreeOutboundTransaction() = default;

void WzBlockFreeOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void WzBlockFreeOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s Sending WzBlockFreeCmd(%s) to CM.\n", step_id.c_str(), block_name.c_str());
    stream->encode();
    status_ = stream->route(step_id) && stream->route(block_name) && stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s Could not send WzBlockFreeCmd to CM, errno=%d.\n", step_id.c_str(), errno);
        return;
    }
    int ack = -1;
    stream->decode();
    status_ = stream->route(ack);
    if (status_) status_ = stream->skiprecord();
    if (!status_)
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the CM, errno=%d.\n", step_id.c_str(), errno);
}

int WzBlockFreeOutboundTransaction::reInit(int) {
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "%s: Sched tried to report failue of WzBlockFreeCmd of job %s to central manager %d times. "
             "Giving up.\n", "virtual int WzBlockFreeOutboundTransaction::reInit(int)", step_id.c_str(), retry_count);
    return DEQUEUE;
}
