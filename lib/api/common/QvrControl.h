#pragma once
// The administrator's daemon control on the framework's side: the checks
// qvrctl makes before it sends, the control request (71) to a master or a
// schedd, and the host lists it works on.
//
// The checks here only spare a round trip; the daemons decide on the
// identity the connection proves.
//
//   QvApi::ControlCommand cc("qvrctl");
//   if (cc.verifyConfig() != 0) ...
//   CtlParms* p = ...;  p->setCtlParms(argc, argv, i);
//   if (!cc.sendTransaction(p, QvApi::QV_MASTER, host) || cc.transactionReturnCode != 0) ...
#include <vector>

#include "util/String.h"

class ApiProcess;
class CtlParms;

// The host list of a request to one host (set_ptp_hostlist): malloc'd,
// null-terminated; null when none was made.
extern char** ptp_hostlist;

// Replaces ptp_hostlist by a list of count copies of host (1 for a request
// to one host). 0, or -1 when there is no memory (the list is then null).
int set_ptp_hostlist(const char* host, int count);
// Frees ptp_hostlist and nulls it.
void free_ptp_hostlist();

// Completes a host name given on a command line to the form the cluster
// uses (adjustHostName). Returns name.
string& formFullHostname(string& name);

// The configured machines of the cluster, as the resource manager's
// cluster query answers them, in its order (also machines whose daemons
// are down). The count, or a negative value when the resource manager does
// not answer (names is then empty).
int getClusterMachineNamesFromResd(std::vector<string>& names);

namespace QvApi {

enum QV_Daemon { QV_MASTER = 0, QV_SCHEDD = 1 };

class ControlCommand {
public:
    // The process comes from ApiProcess::create(1). The configuration's
    // master program and the master configuration file's configurator are
    // read here.
    explicit ControlCommand(const string& name);
    ~ControlCommand();
    ControlCommand(const ControlCommand&) = delete;
    ControlCommand& operator=(const ControlCommand&) = delete;

    // 0; -1 the configuration cannot be read, -2 QUARV_ADMIN is empty, -8
    // MASTER names no file, -3 the invoking (real) user is not in
    // QUARV_ADMIN. -3 comes last: the rest holds when it is given.
    int verifyConfig();

    // The classes of a class drain or resume (parms' arguments): 1 when a
    // class stanza defines each, 0 for an empty list, -1 for a class that
    // none defines (a line names it), -2 when the configuration cannot be
    // read. The classes are the cluster's: hosts only say for whom.
    int verifyClasses(CtlParms* parms, int count, char** hosts);

    // Sends parms as 71 to the daemon of host: the master on its stream port,
    // or the schedd (a purge) on its own. It goes as the invoking user with
    // a credential of the node's credential service, or as a daemon with
    // sealed parameters when root holds the cluster secret. Nonzero when an
    // answer came, with transactionReturnCode 0 (the master's 0, the
    // schedd's 1), -3 (the master's -1, the schedd's 0: not an
    // administrator) or the other answer as it came; 0 when none came (no
    // connection, no answer).
    int sendTransaction(CtlParms* parms, QV_Daemon daemon, const char* host);

    ApiProcess* theApiProcess = nullptr;
    CtlParms* ctlParms = nullptr;
    string myName;
    string masterExecutable;
    string configuratorExecutable;
    int transactionReturnCode = 0;
    int retry_max = 1;

private:
    bool identity_ready_ = false;
};

}  // namespace QvApi
