#include "api/common/ApiProcess.h"

#include <unistd.h>

#include "api/common/ReturnData.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "fwork/CentralRoles.h"
#include "fwork/InetListenInfo.h"
#include "thread/Semaphore.h"
#include "util/QvError.h"

QvConfigApi::~QvConfigApi() = default;

ApiProcess::ApiProcess()
    : sync(std::make_unique<Semaphore>(1, 0)), processEuid(geteuid()),
      transaction_mutex(std::make_unique<std::mutex>()) {
    processEuidName = getProcessUidName();
}

ApiProcess::~ApiProcess() {
    listen.reset();
    sync.reset();
    if (listenSocket > 0) close(listenSocket);
    listenSocket = -1;
    for (ReturnData* r : returnDataList)
        if (r) r->rel_ref("ApiProcess::~ApiProcess");
    returnDataList.clear();
    transaction_mutex.reset();
    delete ApiProcess_errObj;
    ApiProcess_errObj = nullptr;
    if (config_) {
        if (theConfig == config_) theConfig = nullptr;
        config_->rel_ref("ApiProcess::config");
        config_ = nullptr;
    }
}

QvConfig* ApiProcess::allocateConfig() { return new QvConfigApi; }

int ApiProcess::config() {
    QvConfigReader::install();
    if (config_ == nullptr) {
        config_ = allocateConfig();
        config_->get_ref("ApiProcess::config");
    }
    CONFIG_WRITE_LOCK(QvConfigReadLock::processLock());
    const int read = QvConfigReader::read(*config_);
    CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    if (read) {
        theConfig = config_;
        config_complete = 1;
    }
    return 0;
}

ResourceManagerApiProcess* ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;

ResourceManagerApiProcess::ResourceManagerApiProcess() = default;

ResourceManagerApiProcess::~ResourceManagerApiProcess() {
    if (theResourceManagerApiProcess == this) theResourceManagerApiProcess = nullptr;
}

ResourceManagerApiProcess* ResourceManagerApiProcess::ofHandle(void* handle) {
    ResourceManagerApiProcess* p = theResourceManagerApiProcess;
    return handle != nullptr && handle == p ? p : nullptr;
}

std::vector<string> ResourceManagerApiProcess::listed(const CentralRoles& roles) {
    std::vector<string> names;
    for (const string& r : roles.resd_list)
        if (r.length() > 0) names.push_back(r);
    return names;
}

int qvrFail(QvError** err, int rc, const char* text) {
    if (err) *err = new QvError(QvError::SEVERROR, "%s", text);
    return rc;
}

namespace {
int g_open_handles = 0;
}

int qvr_init_resmgr(int version, void** handle, QvError** errObj) {
    if (handle) *handle = nullptr;
    if (version != QVR_RESMGR_INTERFACE_VERSION) {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR,
                                  "The resource manager interface version %d is not supported; the library "
                                  "supports version %d only.\n",
                                  version, QVR_RESMGR_INTERFACE_VERSION);
        return -1;
    }
    if (handle == nullptr) {
        if (errObj) *errObj = new QvError(QvError::SEVERROR, "No place was given for the resource manager handle.\n");
        return -1;
    }
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    if (p == nullptr) {
        p = new ResourceManagerApiProcess;
        char name[] = "qvrapi";
        char* argv[] = {name, nullptr};
        const int rc = p->main(1, argv);
        if (rc != 0) {
            delete p;
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR,
                                      "The resource manager interface could not be started (code %d).\n", rc);
            return -1;
        }
        ResourceManagerApiProcess::theResourceManagerApiProcess = p;
    }
    ++g_open_handles;
    *handle = p;
    return 0;
}

int qvr_free_resmgr(void** handle, QvError** errObj) {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    if (handle == nullptr || *handle == nullptr || *handle != p || g_open_handles <= 0) {
        if (errObj) *errObj = new QvError(QvError::SEVERROR, "The resource manager handle is not open.\n");
        return -1;
    }
    *handle = nullptr;
    if (--g_open_handles == 0) {
        const bool read = p->config_complete != 0;
        delete p;
        if (read) QvConfigReader::reset();
    }
    return 0;
}
