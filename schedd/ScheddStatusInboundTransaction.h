#pragma once
// The common part of the status and accounting reports the startds send:
// the routines that read each field of a step's report, keeping the AND of
// their results in the transaction's status word.
#include "fwork/InboundTransAction.h"
#include "job/Rusage.h"
#include "job/Status.h"
#include "job/Step.h"
#include "util/String.h"

class RkStep;
class ScheddStep;

class ScheddStatusInboundTransaction : public InboundTransAction {
public:
    ScheddStatusInboundTransaction(QvStream& stream, Machine* machine);
    // Releases the step reference still held.
    ~ScheddStatusInboundTransaction() override;

    // Status reports run beside other transactions.
    void set_thread_control() override;

    int routeStepId();
    int routeDispatchTime();
    int routeOldestVersion();
    int routeAcctOn();
    int routeStatus(Status& s);
    int routeStatusList();
    int routeRollupUsages();
    int routeSkipRecord();
    int accumulateRollupUsages();
    // Reads the number of networks that follows an ack of 99; 0 when it
    // could not be read.
    int receiveNetworks();
    // Sums the received energy figures with those stored in status.
    void applyEnergy(Status& received);

    // Local date text of t, "UNKNOWN" for 0.
    static string timeText(time_t t);

protected:
    // Finds the step of sid, taking one reference.
    void findStep(const char* label);
    // Releases the step reference (when one is held).
    void releaseStep(const char* label);
    // Sender's name, for the messages.
    const char* senderName() const;
    // The oldest version and the accounting flag from the step, for peers
    // that do not send them.
    void versionAndAcctFromStep();
    // The AND of the routines' results.
    int andResult(int r);

    string sid;
    ScheddStep* ss = nullptr;
    RkStep* step = nullptr;
    Step::MachineStatusSet statusList;
    Status* status = nullptr;
    Element* elem = nullptr;
    int64_t dispatch_time = 0;
    const char* msg_prefix = "";
    int oldest_qv_version = -1;
    bool acct_on = false;
    Rusage starterUsage;
    Rusage stepUsage;

private:
    string sender_;
};
