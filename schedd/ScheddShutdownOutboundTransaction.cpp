/*
 * Sends a shutdown command without a body and lets another thread wait until the attempt is over,
 * whether it worked or not.
 */
#include "schedd/ScheddShutdownOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"

void ScheddShutdownOutboundTransaction::Sync::release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cv.notify_all();
}

void ScheddShutdownOutboundTransaction::Sync::wait() {
    std::unique_lock<std::mutex> g(lock);
    // The flag is never reset, so a release that came before the wait is not missed.
    cv.wait(g, [this] { return released; });
}

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(std::shared_ptr<Sync> sync,
                                                                     unsigned dest)
    : OutboundTransAction(ScheddShutdownCmd, SockStream), collector_sync(std::move(sync)) {
    origin(QV_XactSchedd);
    destination(dest);
}

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {
    // Covers a transaction destroyed before it ran; a repeated release changes nothing.
    if (collector_sync) collector_sync->release();
}

void ScheddShutdownOutboundTransaction::do_command() {
    stream->encode();
    status_ = stream->endofrecord(TRUE);
    collector_sync->release();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
    // There is no second try: the first failure frees the waiter and drops the transaction.
    collector_sync->release();
    return DEQUEUE;
}
