#pragma once
// Asks the resource manager to change the power state of a step's nodes
// (the schedd wakes suspended nodes before a start); the result comes back
// as a transaction of its own (259).
#include "fwork/OutboundTransAction.h"
#include "util/String.h"
#include "util/Vector.h"

class Step;

class PowerStateChgOutboundTransaction : public OutboundTransAction {
public:
    enum { QVR_POWER_SUSPEND = 0, QVR_POWER_RESUME = 1 };
    // The step is not owned; its id is taken now.
    PowerStateChgOutboundTransaction(int retries, int powerstate, Step* step, const Vector<string>& hosts);
    ~PowerStateChgOutboundTransaction() override;
    void do_command() override;
    // Another attempt while tries are left.
    int reInit(int attempt) override;

    int retries() const { return _retries; }

private:
    int _retries;
    int _powerstate;
    Step* _step;
    string _step_id;
    Vector<string> _hostlist{0, 5};
};
