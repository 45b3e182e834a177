/*
 * Delivers one event to a scheduler over a stream and reads back an int answer. The constructor's
 * reference, released in the destructor, lets the event outlive the call that queued it.
 * do_command sends first and then waits for the answer, and status_ ends as 1 only when both
 * worked.
 */
#include "job/RmApiEventOutboundTransaction.h"

#include "fwork/Machine.h"
#include "job/RmEvent.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

RmApiEventOutboundTransaction::RmApiEventOutboundTransaction(RmEvent* event, unsigned origin_kind,
                                                             unsigned destination_kind)
    : OutboundTransAction(Command, SockStream), _event(event) {
    if (_event != nullptr) _event->get_ref(__PRETTY_FUNCTION__);
    origin(origin_kind);
    destination(destination_kind);
}

RmApiEventOutboundTransaction::~RmApiEventOutboundTransaction() {
    if (_event != nullptr) _event->rel_ref(__PRETTY_FUNCTION__);
}

void RmApiEventOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void RmApiEventOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RmApiEventOutboundTransaction::do_command()";
    if (_event == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    stream->routeFlag(routeFlag());
    // The record is ended only after the whole event was routed; a failure of either leaves
    // status_ 0.
    status_ = _event->send(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
    if (!status_) {
        dprintfx(D_FULLDEBUG, "%s: unable to send event type %d\n", fn, static_cast<int>(_event->eventType()));
        return;
    }
    int ack = 0;
    status_ = receive_ack(ack) ? 1 : 0;
    if (!status_) {
        dprintfx(D_FULLDEBUG, "%s: no answer to event type %d\n", fn, static_cast<int>(_event->eventType()));
        return;
    }
    // Reached only with a complete answer, so a failed read leaves _ack at -1.
    _ack = ack;
}

// The attempt count is ignored: the first failure already takes the transaction off the queue.
int RmApiEventOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "Event type %d to %s could not be delivered and is dropped.\n",
             _event ? static_cast<int>(_event->eventType()) : -1,
             peerMachine() ? peerMachine()->name().data() : "no machine");
    return DEQUEUE;
}
