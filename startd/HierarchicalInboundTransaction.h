#pragma once
// The receiver side of the startd's status and accounting transactions (63,
// 158, 160): what they read, item by item. Each item stores its result as
// the transaction's status and returns it; failures name the sender.
#include <ctime>

#include "config/QvMachine.h"
#include "fwork/InboundTransAction.h"
#include "job/Rusage.h"
#include "job/Status.h"
#include "sdo/AttributedSetX.h"
#include "util/String.h"

class Element;
class StartdStep;

class HierarchicalInboundTransaction : public InboundTransAction {
public:
    HierarchicalInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~HierarchicalInboundTransaction() override;

    int rxStepId();
    int rxDispatchTime();
    int rxOldestVersion();
    int rxAcctOn();
    int rxCumulativeUsages();
    int rxSkipRecord();
    // The status list: tagged below version 220 (oldest_qv_version), else
    // untagged.
    int rxStatusList();
    // Finds the step of step_id in the starter table or the table of
    // reconstructed steps, with a reference, into ss; ack 1 when found.
    bool locateStep();
    // Adds the received usages to the step's cumulative ones: 1.
    int accumulateUsages();
    // Whether the sender is a direct child of the step on this node.
    bool fromDirectChild();
    // Releases the reference locateStep took.
    void releaseStep();

    // The sending machine's name, for the messages.
    const char* senderName() const;

    const char* msg_prefix = nullptr;
    string step_id;
    StartdStep* ss = nullptr;
    AttributedSetX<QvMachine, Status> statusList;
    Element* elem = nullptr;
    time_t dispatch_time = 0;
    Rusage stepUsage;
    Rusage starterUsage;
    int oldest_qv_version = -1;
    bool acct_on = false;
    int ack = -1;

protected:
    const char* prefix() const { return msg_prefix != nullptr ? msg_prefix : ""; }
    int result(int ok) {
        status_ = ok ? 1 : 0;
        return status_;
    }
};
