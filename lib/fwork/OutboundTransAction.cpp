/*
 * Runs one outgoing transaction step by step on a stream lent to it, keeps a counted reference to
 * its target machine and packs its route into one number. The stream is set only during
 * executeCommand, so receive_ack can be used only from the steps. The queue is noted between
 * enqueued and dequeued, for the log.
 */
#include "fwork/OutboundTransAction.h"

#include "fwork/FrameworkDebug.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

OutboundTransAction::OutboundTransAction(int command, SocketType type)
    : TransAction(1), command_(command), socket_type_(type) {}

OutboundTransAction::~OutboundTransAction() { setMachine(nullptr); }

void OutboundTransAction::setMachine(Machine* m) {
    // The new reference comes first, so setting the same machine again cannot drop its last one.
    if (m) m->get_ref("OutboundTransAction::setMachine");
    if (machine_) machine_->rel_ref("OutboundTransAction::setMachine");
    machine_ = m;
}

int OutboundTransAction::enableRoute(Element*) { return 1; }

int OutboundTransAction::remoteVersion() { return machine_ ? machine_->getLastKnownVersion() : CurrentVersion; }

// Origin 1, destination 2 and command 5 give 0x12000005.
RouteFlag_t OutboundTransAction::makeRouteFlag(unsigned origin, unsigned destination, int command) {
    return (static_cast<RouteFlag_t>(origin) << 28) | ((static_cast<RouteFlag_t>(destination) << 24) & 0x0F000000u) |
           (static_cast<RouteFlag_t>(command) & 0xFFFFFFu);
}

RouteFlag_t OutboundTransAction::routeFlag() { return makeRouteFlag(origin_, destination_, command_); }

void OutboundTransAction::log_trans_start() {
    dprintfx(D_DAEMON, "%s: Sending transaction %d (route 0x%08x) through %s.\n", dprintf_command(),
             command_, routeFlag(), queue_ ? queue_->identify().data() : "no queue");
}

int OutboundTransAction::executeCommand(QvStream* s) {
    stream = s;
    status_ = 1;
    resetExecution();
    // Steps run until one returns non-zero; status_ stays 1 unless a step changes it.
    while (!reExecute()) {
    }
    stream = nullptr;
    return status_;
}

void OutboundTransAction::enqueued(MachineQueue* q) { queue_ = q; }

void OutboundTransAction::dequeued() { queue_ = nullptr; }

void OutboundTransAction::requeue() {}

void OutboundTransAction::start() {}

void OutboundTransAction::purge() {}

void OutboundTransAction::cancel() {}

int OutboundTransAction::reInit(int) { return RETRY; }

int OutboundTransAction::receive_ack(int& ack) {
    stream->decode();
    if (!xdr_int(stream->xdrs(), &ack)) return 0;
    // Moves past the record's end, so the next read starts on a new one.
    return stream->skiprecord();
}

// Tells only whether an acknowledgement arrived; its value is dropped.
int OutboundTransAction::receive_ack() {
    int ack = -1;
    return receive_ack(ack);
}
