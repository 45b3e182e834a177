#pragma once
// 228 to the central manager's collector: every machine group of the
// configuration in name order with the machines of it that changed, closed
// by "END", as one counted byte string. The buffer is built when the
// transaction runs, so every attempt sends the state of its own moment; a
// failed delivery marks every machine changed and is tried again.
//
// A central manager older than protocol version 220 is sent nothing: the
// forwarding queues nothing for it, and one whose version fell while this
// waited is dropped before a byte of its body goes.
//
// The forwarding tick queues no second one while one waits on the queue
// (queued and not yet started, or waiting for its retry): the waiting one
// will send what the second would have.
#include <atomic>
#include <utility>
#include <vector>

#include "fwork/WaitCountedOutboundTransAction.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"

class QvMachineGroup;
class Semaphore;

class ResMgrMachine;

class SendStartdInfoOutboundTransaction : public WaitCountedOutboundTransAction<SendStartdInfoOutboundTransaction> {
public:
    static constexpr int Command = 228;
    // Central managers older than this take no 228.
    static constexpr int MinimumVersion = 220;
    static constexpr RouteFlag_t MachineGroupsRoute = 0xc30000e4;

    SendStartdInfoOutboundTransaction();
    ~SendStartdInfoOutboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempt) override;

    // The machine group table's lock and the configuration's machine groups
    // in name order, each with a reference for the caller (rel_ref). The
    // caller holds the lock while it uses them.
    static Semaphore& machineGroupSync();
    static std::vector<QvMachineGroup*> machineGroupsInNameOrder();

    // The last buffer built (empty before the first attempt).
    const datum& buffer() const { return data; }

    // A machine written into the buffer being built, with the change bits it
    // was written with: once the central manager has the record, those bits
    // are cleared, so that the next 228 carries only what changed since.
    void noteRouted(ResMgrMachine* m);

private:
    bool gated_ = false;  // the central manager was too old for it
    std::vector<std::pair<ResMgrMachine*, std::vector<bool>>> routed_;

    datum data;
    QvStream buf_stream;
};
