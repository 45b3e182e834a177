#pragma once
// The schedd's checkpoint order parameters: those of the framework and the
// machine to whose startd the order went. An accepted order runs on a thread
// of its own (runCkptOrder); what fails later is told to the requester
// through sendStartError.
#include "api/common/CkptParms.h"

class CkptUpdateData;
class RemoteCmdParms;
class RkDaemon;
class ScheddStep;

class ScheddCkptParms : public CkptParms {
public:
    explicit ScheddCkptParms(CmdType origin) : CkptParms(origin) {}
    ~ScheddCkptParms() override;

    // Thread body; takes over one reference on the parameters.
    static void runCkptOrder(void* parms);
    // Queues the order to the startd of the step's first machine and tells
    // every machine that a checkpoint starts. The caller holds the step's
    // lock.
    void startCkpt(ScheddStep* ss);
    // Tells the requester that the order failed, with msg; nothing when
    // nobody waits (port below 0).
    void sendStartError(const string& msg);
    // The startd could not be reached: a startd's flush order vacates the
    // step, any other order is told to its requester and the marks cleared.
    void ckptOrderFailure() override;

    string primary_machine;
    // The daemon that took the order (not owned).
    RkDaemon* daemon = nullptr;
};

// What the checkpoint transactions of the schedd share.
namespace scheddckpt {

// A fresh copy of the remote parameters of an order (one reference for
// the caller), or null.
RemoteCmdParms* copyRemoteParms(const RemoteCmdParms* r);

// The subdirectory the next checkpoint of the step goes into: the step's
// checkpoint directory (taken in the initial directory when relative),
// "/ckpt_" and the digit after the product's tag.
string nextCkptSubdir(ScheddStep* ss);

// The hierarchical CkptStartingJobCmd (215) with that subdirectory, or
// CkptCompleteJobCmd (216), to every machine of the step. 0, or -1 when the
// step has no machine to send to.
int sendCkptJobCmd(RkDaemon& d, ScheddStep* ss, int command);

// The update to the central manager (93, retry limit 3).
void sendToCM(RkDaemon& d, CkptUpdateData* u);

// A copy of the update, with r (whose reference it takes over) as its
// remote parameters, to the schedd r names as remote inbound schedd (146).
// False (logged with what) when that schedd cannot be named.
bool sendToRemoteSchedd(RkDaemon& d, CkptUpdateData* u, RemoteCmdParms* r, const char* what);

// The update to whoever ordered the step's checkpoint: the schedd of the
// order's cluster when the order came from another one (the step's remote
// parameters are then dropped), else the requester's "API" port on the
// machine the order came from. Nothing when nobody waits.
void sendToRequester(RkDaemon& d, ScheddStep* ss, CkptUpdateData* u);

}  // namespace scheddckpt
