/*
 * Carries an administrator's control request from the local checks to a daemon, and keeps the host
 * lists such requests use. ControlCommand obtains the process-wide ApiProcess when it is
 * constructed; its verify methods read the loaded configuration and send nothing, while
 * sendTransaction stamps the caller's identity on the parameters, picks the port and translates
 * the answer. The verify methods are separate steps that sendTransaction does not repeat. The
 * machine list comes instead from a resource manager query with a handle of its own.
 */
#include "api/common/QvrControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/common/ApiProcess.h"
#include "api/common/CmdLibrary.h"
#include "api/common/ControlOutboundTransaction.h"
#include "api/common/CtlParms.h"
#include "api/common/QvrQuery.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/parser/MasterConfigData.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

char** ptp_hostlist = nullptr;

// Walks to the null terminator, so it also frees a partly filled list; nulling the pointer makes a
// second call harmless.
void free_ptp_hostlist() {
    if (ptp_hostlist == nullptr) return;
    for (char** p = ptp_hostlist; *p; ++p) std::free(*p);
    std::free(ptp_hostlist);
    ptp_hostlist = nullptr;
}

// The old list goes first, so host must not point into it, and a rejected argument also leaves the
// list null.
int set_ptp_hostlist(const char* host, int count) {
    free_ptp_hostlist();
    if (host == nullptr || count < 1) return -1;
    // The extra zeroed slot is the terminator, and zeroing keeps the list terminated while it
    // fills: with count 3 and a failed copy at i = 1, the cleanup frees slot 0 and stops at slot
    // 1.
    ptp_hostlist = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    if (ptp_hostlist == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        ptp_hostlist[i] = strdup(host);
        if (ptp_hostlist[i] == nullptr) {
            free_ptp_hostlist();
            return -1;
        }
    }
    return 0;
}

string& formFullHostname(string& name) { return adjustHostName(name); }

namespace {
void* g_created_handle = nullptr;
}

ApiProcess* ApiProcess::create(int kind) {
    if (kind != 1) return nullptr;
    // An existing process object is shared, so repeated calls do not initialize the resource
    // manager interface again.
    if (ResourceManagerApiProcess::theResourceManagerApiProcess) return ResourceManagerApiProcess::theResourceManagerApiProcess;
    QvError* err = nullptr;
    if (qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &g_created_handle, &err) != 0) {
        delete err;
        return nullptr;
    }
    return ResourceManagerApiProcess::theResourceManagerApiProcess;
}

namespace QvApi {

ControlCommand::ControlCommand(const string& name) : theApiProcess(ApiProcess::create(1)), myName(name) {
    if (QvSingleNetProcess::theConfig != nullptr) masterExecutable = QvConfigReader::getString("MASTER");
    configuratorExecutable = MasterConfigData::configuratorProgram();
}

ControlCommand::~ControlCommand() {
    if (ctlParms) ctlParms->rel_ref("ControlCommand");
}

int ControlCommand::verifyConfig() {
    if (theApiProcess == nullptr || QvSingleNetProcess::theConfig == nullptr) return -1;
    const std::vector<string> admins = QvConfigReader::getList("QUARV_ADMIN");
    if (admins.empty()) return -2;
    // Read again because the constructor leaves this empty when no configuration was loaded at
    // that time.
    masterExecutable = QvConfigReader::getString("MASTER");
    struct stat st {};
    if (masterExecutable.length() == 0 || ::stat(masterExecutable.data(), &st) != 0) return -8;
    string user;
    if (getUserID(user) != 0) return -3;
    for (const string& a : admins)
        if (a == user) return 0;
    return -3;
}

int ControlCommand::verifyClasses(CtlParms* parms, int, char**) {
    if (QvSingleNetProcess::theConfig == nullptr) return -2;
    // Null parameters count as an empty list; callers must tell this 0 from the 1 that means every
    // class was found.
    if (parms == nullptr || parms->arguments.size() == 0) return 0;
    const std::vector<string> defined = QvConfigReader::stanzaNames(STANZA_CLASS);
    for (int i = 0; i < parms->arguments.size(); ++i) {
        const string& c = parms->arguments[i];
        bool found = false;
        for (const string& d : defined)
            if (d == c) {
                found = true;
                break;
            }
        if (!found) {
            dprintfx(D_ALWAYS | D_DISPLAY, "%s: The class %s is not defined in the configuration.\n", myName.data(),
                     c.data());
            return -1;
        }
    }
    return 1;
}

int ControlCommand::sendTransaction(CtlParms* parms, QV_Daemon daemon, const char* host) {
    if (parms == nullptr || host == nullptr || *host == '\0') return 0;
    // Done once per object; a failure leaves the flag unset, so the next send tries again.
    if (!identity_ready_) {
        bool as_daemon = false;
        string why;
        if (qvrSetupIdentity(as_daemon, why) != 0) {
            dprintfx(D_ALWAYS, "%s: %s", myName.data(), why.data());
            return 0;
        }
        identity_ready_ = true;
    }
    string user;
    getUserID(user);
    parms->setUid(getuid());
    parms->setName(user);
    // The new reference is taken before the old one is released, and sending the same parameters
    // again adds none. The destructor drops the last one held.
    if (ctlParms != parms) {
        parms->get_ref("ControlCommand");
        if (ctlParms) ctlParms->rel_ref("ControlCommand");
        ctlParms = parms;
    }
    int port = -1;
    if (QvCluster* cl = QvConfig::this_cluster)
        port = daemon == QV_SCHEDD ? cl->get_schedd_stream_port() : cl->get_master_stream_port();
    // A schedd request needs a configured port, whereas a master request goes on with -1 in place
    // of a missing one.
    if (port <= 0 && daemon == QV_SCHEDD) return 0;
    const int answer = ControlOutboundTransaction::send(host, parms, port > 0 ? port : -1);
    // transactionReturnCode keeps its earlier value here, so it is meaningful only after a nonzero
    // return.
    if (answer == ControlOutboundTransaction::NoAnswer) return 0;
    // The two daemons answer in opposite senses: a 0 from the schedd becomes -3, but a 0 from the
    // master stays 0.
    if (daemon == QV_SCHEDD)
        transactionReturnCode = answer == 1 ? 0 : answer == 0 ? -3 : answer;
    else
        transactionReturnCode = answer == 0 ? 0 : answer == -1 ? -3 : answer;
    return 1;
}

}  // namespace QvApi

int getClusterMachineNamesFromResd(std::vector<string>& names) {
    names.clear();
    void* handle = nullptr;
    QvError* err = nullptr;
    if (qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &handle, &err) != 0) {
        delete err;
        return -1;
    }
    // Stays negative until the query delivers its data; after that an absent object or list gives
    // a count of 0, not a failure.
    int result = -1;
    void* query = nullptr;
    if (qvr_query_set(handle, &query, QVR_CLUSTER_QUERY, 0, nullptr, &err) == 0) {
        void** objects = nullptr;
        if (qvr_query_get_data(handle, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err) == 0) {
            result = 0;
            char** list = nullptr;
            if (objects != nullptr && objects[0] != nullptr &&
                qvr_get_data(handle, objects[0], QVR_ClusterMachineList, &list, &err) == 0 && list != nullptr) {
                // Each entry is copied into names before it is freed, so the result outlives the
                // query and the handle.
                for (char** p = list; *p; ++p) {
                    names.emplace_back(*p);
                    std::free(*p);
                }
                std::free(list);
            }
            result = static_cast<int>(names.size());
        }
        qvr_query_free_data(handle, &query, nullptr);
    }
    delete err;
    qvr_free_resmgr(&handle, nullptr);
    return result;
}
