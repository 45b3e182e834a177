#pragma once
// The region manager's announcements and reports: 189 to the node's master
// and to the resource manager, 208 (sign of life) and 228 (the region's
// changed machine groups) to the resource manager, and the master's 193
// naming a new resource manager.
#include <atomic>
#include <utility>
#include <vector>

#include "fwork/InboundTransAction.h"
#include "fwork/WaitCountedOutboundTransAction.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "util/String.h"

class RegMgrMachine;
class Semaphore;

// 189 to the master of this node: an empty record.
class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
public:
    RegMgrNotifyOutboundTransAction();
    void set_thread_control() override;
    void do_command() override;
};

// 189 to the resource manager: the region object of this region. Nothing
// is sent when the cluster lacks the region.
class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
public:
    RegMgrnotifyRESDOutboundTransaction();
    void set_thread_control() override;
    void do_command() override;

    string region_name;
};

// 208: answered with one int (1 known, -1 not recognised) by resource
// managers at protocol version 232 or above, or 223 to 229.
class RegMgrInfoOutboundTransAction : public OutboundTransAction {
public:
    RegMgrInfoOutboundTransAction();
    void set_thread_control() override;
    void do_command() override;
    // Whether a resource manager of that version answers 208.
    static bool answers(int version) { return version >= 232 || (version >= 223 && version <= 229); }
};

// 228: for each machine group of this region in name order its name and
// the group (its machines filtered by RegMgrMachine::enableRoute), then
// "END", as one counted byte string built when the attempt runs. Tried at
// most three times; a failed attempt makes the next carry every machine.
class ForwardStartdInfoOutboundTransaction : public WaitCountedOutboundTransAction<ForwardStartdInfoOutboundTransaction> {
public:
    static constexpr int Command = 228;

    ForwardStartdInfoOutboundTransaction();
    ~ForwardStartdInfoOutboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempt) override;
    // The lock of all machine groups here ("QvMachineGroupSync").
    static Semaphore& machineGroupSync();
    // A machine written into the buffer: once the resource manager has it,
    // the bits it was written with are cleared.
    void noteRouted(RegMgrMachine* m);

    datum data;
    QvStream buf_stream;
    int _retries = 3;

private:
    std::vector<std::pair<RegMgrMachine*, std::vector<bool>>> routed_;
};

// 193 from this node's master: the resource manager's host name. Keeps the
// global control lock. Taken only from the node's own master and only for
// a host of the cluster's resource manager list.
class RESDnotifyInboundTransaction : public InboundTransAction {
public:
    RESDnotifyInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    void do_command() override;

    string resource_manager;
};

// Whether host is in the cluster's resource manager list (primary or
// alternate).
bool isResourceManagerHost(const string& host);
