/*
 * Sends one empty record and frees the thread blocked in Sync::wait. do_command releases the sync
 * after the send, reInit after a failed attempt and the destructor in the end, so a dropped notice
 * cannot leave the waiter hanging.
 */
#include "startd/StartdShutdownOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"

void StartdShutdownOutboundTransaction::Sync::release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cv.notify_all();
}

void StartdShutdownOutboundTransaction::Sync::wait() {
    std::unique_lock<std::mutex> g(lock);
    // The predicate lets a release that came before the wait count, and sends spurious wakeups
    // back to sleep.
    cv.wait(g, [this] { return released; });
}

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(std::shared_ptr<Sync> sync)
    : OutboundTransAction(StartdShutdownCmd, SockStream), collector_sync(std::move(sync)) {
    origin(QV_XactStartd);
    destination(QV_XactResd);
}

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() {
    if (collector_sync) collector_sync->release();
}

void StartdShutdownOutboundTransaction::do_command() {
    stream->encode();
    if (!stream->endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    collector_sync->release();
}

int StartdShutdownOutboundTransaction::reInit(int) {
    collector_sync->release();
    return DEQUEUE;
}
