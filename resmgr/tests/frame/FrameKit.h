#pragma once
// What the resource manager's in-process frame tests share: a probe that
// runs on a machine's local queue after everything queued before it, a query
// a daemon peer may send, and the ending integer that answers it.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/AllCommands.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace framekit {

// Runs body (if any) as a local transaction of the given command number.
class Probe : public OutboundTransAction {
public:
    explicit Probe(int command = 0, std::function<void()> body = nullptr)
        : OutboundTransAction(command, SockStream), body_(std::move(body)) {}
    void do_command() override {
        if (body_) body_();
        done.set_value();
    }
    std::promise<void> done;

private:
    std::function<void()> body_;
};

// An empty record of a command nobody else sends: once a peer has it,
// everything queued before it on the same queue has arrived.
constexpr int SentinelCmd = 991;
class Sentinel : public OutboundTransAction {
public:
    Sentinel() : OutboundTransAction(SentinelCmd, SockStream) {}
    void do_command() override {
        stream->encode();
        stream->endofrecord(TRUE);
    }
};

// The transactions of that command a peer has received so far.
inline size_t count(const Peer& p, int command) {
    size_t n = 0;
    for (const Received& r : p.received()) n += r.command == command ? 1 : 0;
    return n;
}

// Queues p on m's local queue and waits until it ran.
inline bool runOnQueue(Machine* m, Probe* p) {
    std::future<void> f = p->done.get_future();
    if (!ResMgrLocalQueue::queue(m, p)) return false;
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Waits until the machine's local queue has run what was queued before.
inline bool drained(Machine* m) { return runOnQueue(m, new Probe); }

// A user query from a daemon peer: answered by its ending integer alone.
inline Outgoing query() { return Outgoing(QueryJobsCmd).from(QV_XactCommand).to(QV_XactResd); }

// The ending integer of the next record (an integer element), or -100.
inline int endingInteger(PeerConnection& c) {
    std::optional<BodyReader> r = c.readRecord();
    if (!r) return -100;
    int v = -99;
    r->read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        e->to_int(v);
        Element::discard(e);
        return true;
    });
    return v;
}

}  // namespace framekit
