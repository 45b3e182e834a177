#pragma once
// Node power: a schedd's or the central manager's power mode orders (257,
// 258), a region manager's power state query (266) and the power states or
// results sent out (259).
#include "fwork/InboundTransAction.h"
#include "fwork/OutboundTransAction.h"
#include "resmgr/ChangePowerModeCmdInboundTransaction.h"
#include "resmgr/GetPowerStateInboundTransaction.h"
#include "resmgr/SendPowerModeCmdInboundTransaction.h"
#include "util/String.h"
#include "util/Vector.h"


// 259: the states or results of a list of nodes, to the central manager
// (no step id) or to the schedd whose step asked (its step id). Toward a
// schedd it goes by that schedd's version, toward the central manager by
// the manager's. Tried at most three times.
class ResMgrDaemon;

class ChgPowerStateRetCodeOutboundTransaction : public OutboundTransAction {
public:
    // One code for every node.
    ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, int code, const string& stepid);
    // One code per node, parallel to the nodes.
    ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, const Vector<int>& codes,
                                            const string& stepid);
    ~ChgPowerStateRetCodeOutboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    // 1 requeue while attempts are left after this failure, else 0 (drop).
    int reInit(int attempt) override;

    // The route word's source and destination, by the step id.
    void setRoute();

    Vector<string> _nodelist{0, 5};
    Vector<int> _statelist{0, 5};
    int _retries = 3;
    string _stepid;
};

// The thread that hands nodes to the power policy check after the wait
// (ResMgrDaemon::startPowerChkList starts it; the job and its list become
// the thread's), and the wait it takes in seconds.
struct PowerChkListJob {
    ResMgrDaemon* daemon;
    Vector<string>* nodes;
};
void AddPowerChkList(void* job);
int suspendWaitSeconds();
