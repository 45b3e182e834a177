/*
 * Rejects a step when its master port could not be delivered. reportFailure finds the step by its
 * id, then goes through the failed machines in order until one can be blamed, and forces the
 * reject through that machine. References to the step and to each machine found are released along
 * the way.
 */
#include "schedd/ScheddMasterPort.h"

#include "fwork/QvNetProcess.h"
#include "config/QvMachine.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "util/LogText.h"
#include "util/dprintf.h"

void ScheddMasterPort::reportFailure(QvMachine* from) {
    const char* fn = "virtual void ScheddMasterPort::reportFailure(QvMachine*)";
    const string id = stepId();
    dprintfx(D_ALWAYS,
             "%s: A hierarchical communication failure(H_FAILURE) is reported from %s when processing the "
             "ScheddMasterPort hierarchical transaction.\n",
             fn, from != nullptr ? from->name().c_str() : "\"Unknown machine\"");
    RkDaemon* d = dynamic_cast<RkDaemon*>(QvNetProcess::theQvNetProcess());
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(id, "MasterPortFailed");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", logText(id).c_str());
        return;
    }
    for (int i = 0; i < errorMachineCount(); ++i) {
        string name;
        const int code = getErrorMachine(i, name);
        QvMachine* m = QvMachine::find_machine(name.c_str());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.c_str());
            continue;
        }
        // The port was not sent to this machine, so it is not the cause. With A unsent and B
        // failing on communication, the reject goes through B; if all entries are unsent, the step
        // is not rejected.
        if ((code & HIC_NOT_SEND) != 0) {
            m->rel_ref(fn);
            continue;
        }
        const char* err = hicErrorString(code);
        dprintfx(D_DAEMON, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", id.c_str(), err,
                 name.c_str());
        string message;
        dprintfToBuf(message, 0, "Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) on (%s).\n",
                     id.c_str(), err, name.c_str());
        d->forceReject(ss, m, message);
        m->rel_ref(fn);
        // One reject covers the whole step, so the remaining entries are not read.
        break;
    }
    ss->rel_stepRef("MasterPortFailed");
}
