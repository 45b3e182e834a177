#pragma once
// The heartbeat map to a startd (190) and the heartbeat status of machines
// to the central manager and the resource manager (206).
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "fwork/OutboundTransAction.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "util/String.h"

class QvAdapterHeartbeat;
class QvMachine;

class AdapterHeartbeatMap : public OutboundTransAction {
public:
    explicit AdapterHeartbeatMap(std::shared_ptr<QvAdapterHeartbeat> map);
    void do_command() override;
    const QvAdapterHeartbeat& map() const { return *adapterHeartbeat; }

private:
    std::shared_ptr<QvAdapterHeartbeat> adapterHeartbeat;
};

typedef std::list<std::pair<string, string>> queueStrStrPairs_t;

// The whole report is encoded when the transaction is made: every attempt
// sends the machine states of that moment.
class SendHeartbeatStatus : public OutboundTransAction {
public:
    SendHeartbeatStatus(queueStrStrPairs_t changes, int destination);
    ~SendHeartbeatStatus() override;
    void do_command() override;
    // A destination that is away gets at most _retries attempts: the next
    // change sends a fresh report anyway.
    int reInit(int) override { return --_retries > 0 ? RETRY : DEQUEUE; }

    const std::vector<QvMachine*>& machines() const { return _machinesToRoute; }
    const char* destinationStr() const { return _destinationStr; }

private:
    std::vector<QvMachine*> _machinesToRoute;
    datum _data{};
    QvStream _bufStream;
    int _retries = 3;
    const char* _destinationStr;
};
