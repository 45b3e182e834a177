#pragma once
// The process object of a command: the single-threaded frame with the
// command's side of the framework library. qvr_init_resmgr makes it (as a
// ResourceManagerApiProcess), reads the configuration into a QvConfigApi
// and keeps it in QvSingleNetProcess::theConfig; qvr_free_resmgr ends it.
//
// A configuration that cannot be read does not fail the initialisation:
// theConfig stays null, which the command reports itself (as it reports an
// empty resource manager list).
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "config/QvConfig.h"
#include "fwork/QvSingleNetProcess.h"
#include "util/String.h"
#include "util/Vector.h"

struct CentralRoles;

class InetListenInfo;
class JobManagement;
class QvError;
class ReturnData;
class Semaphore;

// The configuration object of an API process.
class QvConfigApi : public QvConfig {
public:
    QvConfigApi() : QvConfig("api") {}
    ~QvConfigApi() override;
};

class ApiProcess : public QvSingleNetProcess {
public:
    ApiProcess();
    // Destroys the listen information, the sync object, closes listenSocket
    // (when above 0), destroys every ReturnData of returnDataList, then the
    // transaction mutex; then the configuration it read.
    ~ApiProcess() override;

    // The command's process (kind 1: the resource manager interface's): the
    // one open, else one opened (qvr_init_resmgr) for the rest of the
    // command. Null when it cannot start.
    static ApiProcess* create(int kind);

    // The process's configuration object, a QvConfigApi (not yet read).
    virtual QvConfig* allocateConfig();
    // Reads the configuration; see above. Always 0.
    int config() override;

    JobManagement* jm = nullptr;
    ReturnData* returnData = nullptr;
    // Holds one reference on each.
    std::vector<ReturnData*> returnDataList;
    int returnCode = 0;
    int transactionReturnCode = 0;
    Vector<string> alt_cm_list;
    string quarv_cfg;
    std::unique_ptr<Semaphore> sync;
    std::unique_ptr<InetListenInfo> listen;
    int portNum = 0;
    int listenSocket = -1;
    int eventReturnCode = 0;
    QvError* ApiProcess_errObj = nullptr;
    int config_complete = 0;
    std::vector<ReturnData*> receiveList;
    uid_t processEuid;
    string processEuidName;
    std::unique_ptr<std::mutex> transaction_mutex;

private:
    QvConfig* config_ = nullptr;
};

// The API process of the resource manager's interface.
class ResourceManagerApiProcess : public ApiProcess {
public:
    // The one made by qvr_init_resmgr; null before and after.
    static ResourceManagerApiProcess* theResourceManagerApiProcess;

    ResourceManagerApiProcess();
    ~ResourceManagerApiProcess() override;

    // The resource manager the process talks to now (empty until a query
    // names one).
    string resmgr_name;

    // The open process that a handle of qvr_init_resmgr names, or null.
    static ResourceManagerApiProcess* ofHandle(void* handle);
    // The configured resource managers in the order they are tried, empty
    // names left out.
    static std::vector<string> listed(const CentralRoles& roles);
};

// The failure form of the interface's calls: *err (when given) becomes a new
// error object holding text, and rc is the answer.
int qvrFail(QvError** err, int rc, const char* text);

// The one interface version this library serves.
constexpr int QVR_RESMGR_INTERFACE_VERSION = 410;

// Opens the resource manager interface of interface version 410: makes the
// process object and reads the configuration. 0 with *handle set; otherwise
// nonzero with *errObj a new error object (the caller deletes it) whose
// explain says why. A second call while one is open gives the same handle;
// each needs its own qvr_free_resmgr.
int qvr_init_resmgr(int version, void** handle, QvError** errObj);
// Closes a handle of qvr_init_resmgr (and nulls it); the last one ends the
// process object and the configuration objects it read. 0, or nonzero with
// *errObj set for a handle that is not open.
int qvr_free_resmgr(void** handle, QvError** errObj);
