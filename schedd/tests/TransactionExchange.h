#pragma once
// One inbound transaction of the schedd over a socket pair, as a peer sends
// it: the peer's side writes the request (objects, or a record's bytes as
// they are), then the transaction runs on the other side in this thread and
// the peer reads one int back.
//
//   TransactionExchange x;
//   x.send([&](QvStream& c) { c.route(id); c.endofrecord(TRUE); });
//   EXPECT_EQ(1, x.run<StatusUpdateInboundTransaction>("node-a"));
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fwork/CommandDriver.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"

class RkStep;

namespace scheddtest {

class TransactionExchange {
public:
    // What run answers when no int came back.
    static constexpr int NoAnswer = -99;

    // Both ends at the connection version; a route word is set on an end
    // only when it is not 0.
    explicit TransactionExchange(int version = 238, RouteFlag_t peer_route = 0, RouteFlag_t schedd_route = 0);
    ~TransactionExchange();
    TransactionExchange(const TransactionExchange&) = delete;
    TransactionExchange& operator=(const TransactionExchange&) = delete;

    // What write puts on the peer's stream; it ends its records itself.
    TransactionExchange& send(const std::function<void(QvStream&)>& write);
    // One record holding these body bytes.
    TransactionExchange& sendRecord(const std::vector<unsigned char>& body);

    // Runs T from the named peer on what was sent; the int it answered.
    template <class T>
    int run(const char* peer, void* parm = nullptr) {
        peerDone();
        schedd_->decode();
        CommandDriver<T>::run(*schedd_, Machine::get_machine(peer), parm);
        return answer();
    }

    // The int of the peer's next record after run's; NoAnswer when none.
    int next();

    // The body bytes of one record as write makes it at the version.
    static std::vector<unsigned char> recordBody(int version, const std::function<void(QvStream&)>& write);

private:
    void peerDone();
    int answer();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QvStream> peer_;
    std::unique_ptr<QvStream> schedd_;
};

// Runs T from peer on what write sends (write ends its records).
template <class T>
int exchange(const char* peer, int version, const std::function<void(QvStream&)>& write) {
    TransactionExchange x(version);
    x.send(write);
    return x.run<T>(peer);
}

// The central manager's start order of a step (3 JobStart, or 110 with the
// cluster list c1, c2 when clusterItems > 0), sent from the machine cm;
// withStep adds the step object as the central manager sends it back.
int startOrder(const char* cm, const std::string& id, RkStep* withStep, int command, int clusterItems = 1);

}  // namespace scheddtest
