#include "api/common/QvrClusterAuth.h"

#include <cstring>
#include <string>

#include "api/common/ApiProcess.h"
#include "config/QvCluster.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "security/SslSecurity.h"
#include "util/QvError.h"

namespace {

int fail(QvError** err, const std::string& text) {
    if (err) *err = new QvError(QvError::SEVERROR, "%s", text.c_str());
    return -1;
}

}  // namespace

int qvr_cluster_auth(int version, qvr_cluster_auth_param** params, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    if (version != QVR_RESMGR_INTERFACE_VERSION) return fail(errObj, "The interface version is not supported.\n");
    if (params == nullptr || params[0] == nullptr) return fail(errObj, "No cluster key operation was given.\n");
    for (qvr_cluster_auth_param** p = params; *p; ++p) {
        int op = 0;
        static_assert(sizeof op == sizeof (*p)->op);
        std::memcpy(&op, &(*p)->op, sizeof op);
        if (op != QVR_CLUSTER_AUTH_GENKEY) return fail(errObj, "The cluster key operation is not known.\n");
    }

    QvConfigReadKeywords::add({{"CLUSTER_AUTH_DIR", CV_STRING}});
    void* handle = nullptr;
    QvError* init_err = nullptr;
    if (qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &handle, &init_err) != 0) {
        const std::string why = init_err ? init_err->message().data() : "The interface cannot be opened.\n";
        delete init_err;
        return fail(errObj, why);
    }
    int rc = 0;
    if (QvSingleNetProcess::theConfig == nullptr) {
        rc = fail(errObj, "The configuration cannot be read.\n");
    } else {
        const std::string dir = QvConfigReader::getString("CLUSTER_AUTH_DIR").data();
        const std::string cluster = QvConfig::this_cluster ? QvConfig::this_cluster->name().c_str() : "";
        std::string why;
        if (dir.empty())
            rc = fail(errObj, "CLUSTER_AUTH_DIR is not set in the configuration.\n");
        else if (SslSecurity::makeClusterKeys(dir, cluster, why) != 0)
            rc = fail(errObj, why);
        else if (errObj)
            *errObj = new QvError(QvError::SEVINFO, "The cluster keys were created in %s.\n", dir.c_str());
    }
    qvr_free_resmgr(&handle, nullptr);
    return rc;
}
