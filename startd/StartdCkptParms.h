#pragma once
// The startd's kinds of checkpoint parameters: the orders it takes (94 from
// the schedd) and makes (its own checkpoint-and-continue and -flush, sent to
// the schedd), and the product order it hands to the master of a product
// step's launcher host. Each knows what to do when its order cannot be sent.
#include "api/common/CkptParms.h"
#include "api/common/ZelmarCkptParms.h"

class StartdCkptParms : public CkptParms {
public:
    explicit StartdCkptParms(CmdType origin) : CkptParms(origin) {}
    // What the startd sets before it reads an order.
    StartdCkptParms();
    ~StartdCkptParms() override;

    // The order never got through: a flush of the startd's own vacates the
    // step; any other is answered with 2512-839 and lets the step's
    // checkpoint interval run again.
    void ckptOrderFailure() override;

    // Sends message as a CKPT_START_FAIL update to replyHost. A host the
    // order itself names (requestingMachine) is never used.
    void sendStartError(const string& message);

    // Set by the order's receiver, never from the wire: the job's schedd
    // host, or for a step the startd does not know the daemon the order
    // came from.
    string replyHost;
};

// The order as the master of the launcher host takes it.
class StartdZelmarCkptParms : public ZelmarCkptParms {
public:
    explicit StartdZelmarCkptParms(CmdType origin) : ZelmarCkptParms(origin) {}
    ~StartdZelmarCkptParms() override;

    // The master could not be reached: the checkpoint that was accepted
    // never starts, so the step's marks go (else every later order is
    // refused as pending), and the requester hears 2512-839.
    void ckptOrderFailure() override;
};

class StartdStep;

namespace startdckpt {

// The catalog text of set 6 number n with the arguments, formatted.
string catalogText(int number, const char* def, ...);
// Queues a CKPT_START_FAIL update for the step with message to the named
// schedd host; false when there is no host.
bool queueStartFail(const string& stepId, const string& message, const string& host);
// The handling of an order that could not be sent (caller holds no lock).
void orderFailed(CkptParms& p, bool productOrder);
// Its answer and marks, under the step's write lock.
void orderFailedLocked(CkptParms& p, StartdStep& s, bool productOrder);

}  // namespace startdckpt
