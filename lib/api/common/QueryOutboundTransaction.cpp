/*
 * Sends one set of query parameters and hands the answer to a decoder chosen by the caller. send()
 * creates and queues the transaction, do_command() runs the exchange and records an outcome, and
 * the caller then reads that outcome and takes the objects. The transaction holds one reference on
 * the parameters and one on each decoded object until takeObjects() passes the latter on.
 */
#include "api/common/QueryOutboundTransaction.h"

#include "api/common/QueryParms.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

QueryOutboundTransaction::QueryOutboundTransaction(int command, QueryParms* p, Decoder decoder)
    : OutboundTransAction(command, SockStream), _parms(p), _decoder(std::move(decoder)) {
    origin(QV_XactCommand);
    destination(QV_XactResd);
    _parms->get_ref(__PRETTY_FUNCTION__);
}

QueryOutboundTransaction::~QueryOutboundTransaction() {
    dropObjects();
    _parms->rel_ref(__PRETTY_FUNCTION__);
}

void QueryOutboundTransaction::dropObjects() {
    for (Context* c : _objects) c->rel_ref(__PRETTY_FUNCTION__);
    _objects.clear();
}

std::vector<Context*> QueryOutboundTransaction::takeObjects() {
    std::vector<Context*> out;
    // The swap empties the member, so the destructor does not release references that now belong
    // to the caller.
    out.swap(_objects);
    return out;
}

void QueryOutboundTransaction::do_command() {
    const char* peer = peerMachine() ? peerMachine()->name().data() : "";
    stream->encode();
    Element* e = _parms;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        dprintfx(D_FULLDEBUG, "%s: Cannot send the query parameters to %s.\n", dprintf_command(), peer);
        _outcome = SendFailed;
        status_ = 0;
        return;
    }
    stream->decode();
    int first = 0;
    // Read here and not in the decoder, because this read is what separates NoAnswer from
    // BadAnswer: once one integer has come, any later failure means a bad answer.
    if (!stream->route(first)) {
        dprintfx(D_FULLDEBUG, "%s: No answer to the query from %s.\n", dprintf_command(), peer);
        _outcome = NoAnswer;
        status_ = 0;
        return;
    }
    std::vector<Context*> objects;
    int ending = -1;
    string why;
    const bool ok = _decoder(*stream, first, objects, ending, why);
    // Taken over before ok is tested, so that dropObjects() also releases what a decoder left
    // behind when it failed part way.
    _objects = std::move(objects);
    if (!ok) {
        // The caller's error object carries the explanation; a command's
        // log is its output, so this is a trace.
        dprintfx(D_FULLDEBUG, "%s: The answer of %s cannot be read: %s", dprintf_command(), peer, why.data());
        dropObjects();
        _why = why;
        _outcome = BadAnswer;
        status_ = 0;
        return;
    }
    _ending = ending;
    _outcome = Answered;
    stream->skiprecord();
}

int QueryOutboundTransaction::reInit(int) { return DEQUEUE; }

QueryOutboundTransaction* QueryOutboundTransaction::send(const char* host, int port, int command, QueryParms* p,
                                                         Decoder decoder, unsigned destination, const char* service) {
    Machine* m = host != nullptr ? Machine::get_machine(host) : nullptr;
    if (m == nullptr) return nullptr;
    auto* t = new QueryOutboundTransaction(command, p, std::move(decoder));
    // Zero keeps the QV_XactResd set by the constructor.
    if (destination != 0) t->destination(destination);
    // The queue's reference goes with the attempt; this one is the caller's.
    t->get_ref(__PRETTY_FUNCTION__);
    m->queueTransaction(t, service != nullptr ? service : "resource_manager", port, SockStream);
    return t;
}
