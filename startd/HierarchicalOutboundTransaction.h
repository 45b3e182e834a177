#pragma once
// The sender side of the startd's status and accounting transactions (63,
// 158, 160, 60): the step's identity copied at construction, a reference on
// its job for the transaction's life, and the items that every message of
// these transactions is built from. Each item stores its result as the
// transaction's status and returns it (nonzero on success).
#include <ctime>

#include "config/QvMachine.h"
#include "fwork/OutboundTransAction.h"
#include "job/Status.h"
#include "sdo/AttributedSetX.h"
#include "util/String.h"

class Element;
class StartdStep;

class HierarchicalOutboundTransaction : public OutboundTransAction {
public:
    HierarchicalOutboundTransaction(int command, StartdStep* step, int retry_count, int retry_max);
    ~HierarchicalOutboundTransaction() override;

    // Runs beside the other transactions.
    void set_thread_control() override;

    int txStepId();
    int txDispatchTime();
    int txOldestVersion();
    int txAcctOn();
    int txStatus();
    // The status list: tagged below step version 220, else untagged.
    int txStatusList();
    int txCumulativeUsages();
    int txEndOfRecord();
    int rxAck();
    void clearCumulativeUsages();
    // Adds machine m with a copy of s to the status list.
    void appendStatus(QvMachine& m, Status& s);
    // The list, one line per machine, under the hierarchy debug flag.
    void printStatusList();
    void printStatusList(const char* label);
    void copyStatusList(AttributedSetX<QvMachine, Status>& from);
    // Appends this list's statuses to target's.
    void copyStatusList(HierarchicalOutboundTransaction* target);
    // The status of the list's first machine, or null.
    Status* firstStatus();
    void removeUnknownStep();
    void sendHierRemoveOrder();

    // The step's oldest protocol version and accounting switch.
    int stepVersion();
    int stepAcctOn();
    // The name of the machine the transaction was queued to.
    const char* queueMachineName() const;

    int decrement_count_needed = 0;
    int retry_count;
    int retry_max;
    const char* msg_prefix = "";
    string step_id;
    StartdStep* ss;
    AttributedSetX<QvMachine, Status> statusList;
    Element* elem = nullptr;
    time_t dispatch_time = 0;
    int ack = 0;
    string schedd_node;
    Status* status = nullptr;

protected:
    int result(int ok) {
        status_ = ok ? 1 : 0;
        return status_;
    }
};
