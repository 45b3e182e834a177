// The query test client of the cluster tests: asks the resource manager one
// query through the commands' query interface and prints what came back,
// one line per object, then the ending integer.
//
//   qve2equery -t jobs|summary|machines|cluster [-f all|user] [-U user]
//
// Printed lines:
//   job <id> <owner> <step id>:<state> ...
//   summary <name> <running> <pending> <waiting> <held> <preempted>
//   machine <name> <startd state>
//   cluster <startds> <available startds> <schedds> <available schedds>
//   ending <n>
// and "none" when no object came. Exits 0 when the query succeeded, 1 with
// the interface's explanation on standard error when it did not, 3 for a
// usage or set-up error.
//
// Everything else comes from the environment, as a command's does: the
// configuration (QV_MASTER_CFG), which names the resource manager, and the
// node's name (QV_NODE_NAME). Run as a user (-U, the process starts as
// root) the interface asks the credential service of the node's master.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/QvrQuery.h"
#include "api/common/QvrQueryObject.h"
#include "fwork/HostResolver.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "util/QvError.h"

namespace {

bool becomeUser(const std::string& user) {
    passwd entry{}, *pw = nullptr;
    std::vector<char> text(16384);
    return getpwnam_r(user.c_str(), &entry, text.data(), text.size(), &pw) == 0 && pw != nullptr &&
           setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

int usage() {
    std::fprintf(stderr, "usage: qve2equery -t jobs|summary|machines|cluster [-f all|user] [-U user]\n");
    return 3;
}

// Reads the attributes through qvr_get_data; false (explained) when one fails.
struct Reader {
    void* handle;
    bool ok = true;
    int number(void* object, qvr_data_specification spec) {
        int v = -1;
        QvError* err = nullptr;
        if (qvr_get_data(handle, object, spec, &v, &err) != 0) fail(err);
        return v;
    }
    std::string text(void* object, qvr_data_specification spec) {
        char* v = nullptr;
        QvError* err = nullptr;
        if (qvr_get_data(handle, object, spec, &v, &err) != 0) fail(err);
        std::string out = v != nullptr ? v : "";
        std::free(v);
        return out;
    }
    void fail(QvError* err) {
        ok = false;
        std::fprintf(stderr, "%s", err != nullptr ? err->message().data() : "qvr_get_data failed\n");
        delete err;
    }
};

std::string jobLine(const Job* j) {
    std::string line = "job ";
    (line += j->id().data()) += ' ';
    line += j->credential() ? j->credential()->userName().data() : "-";
    JobStep::cursor_t link = nullptr;
    Job* job = const_cast<Job*>(j);
    for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link))
        ((((line += ' ') += s->id().data()) += ':') += s->stateName());
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string type, filter = "all", user;
    int c;
    while ((c = getopt(argc, argv, "t:f:U:")) != -1) {
        switch (c) {
        case 't': type = optarg; break;
        case 'f': filter = optarg; break;
        case 'U': user = optarg; break;
        default: return usage();
        }
    }
    int query_type;
    if (type == "jobs") query_type = QVR_JOBS_QUERY;
    else if (type == "summary") query_type = QVR_JOBQ_SUMMARY_QUERY;
    else if (type == "machines") query_type = QVR_MACHINES_QUERY;
    else if (type == "cluster") query_type = QVR_CLUSTER_QUERY;
    else return usage();
    if (optind != argc || (filter != "all" && filter != "user")) return usage();
    if (!user.empty() && !becomeUser(user)) {
        std::fprintf(stderr, "qve2equery: cannot run as %s\n", user.c_str());
        return 3;
    }
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);

    void* handle = nullptr;
    QvError* err = nullptr;
    if (qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &handle, &err) != 0) {
        std::fprintf(stderr, "%s", err != nullptr ? err->message().data() : "qvr_init_resmgr failed\n");
        delete err;
        return 3;
    }
    // The summary by user names no users: one summary per user.
    qvr_query_filter by_user{QVR_QUERY_USER, nullptr};
    void* query = nullptr;
    if (qvr_query_set(handle, &query, query_type, filter == "user" ? 1 : 0, filter == "user" ? &by_user : nullptr,
                      &err) != 0) {
        std::fprintf(stderr, "%s", err != nullptr ? err->message().data() : "qvr_query_set failed\n");
        delete err;
        qvr_free_resmgr(&handle, nullptr);
        return 3;
    }
    void** objects = nullptr;
    const int rc = qvr_query_get_data(handle, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
    Reader read{handle};
    if (rc != 0) {
        std::fprintf(stderr, "result %d: %s", rc, err != nullptr ? err->message().data() : "\n");
        delete err;
        read.ok = false;
    } else {
        if (objects == nullptr) std::printf("none\n");
        for (void** o = objects; o != nullptr && *o != nullptr; ++o) {
            std::string line;
            if (query_type == QVR_JOBS_QUERY) {
                line = jobLine(static_cast<const Job*>(*o));
            } else if (query_type == QVR_JOBQ_SUMMARY_QUERY) {
                line = "summary " + read.text(*o, QVR_JobSummaryName);
                for (qvr_data_specification n : {QVR_JobSummaryRunningCount, QVR_JobSummaryPendingCount,
                                                 QVR_JobSummaryWaitingCount, QVR_JobSummaryHeldCount,
                                                 QVR_JobSummaryPreemptedCount})
                    (line += ' ') += std::to_string(read.number(*o, n));
            } else if (query_type == QVR_MACHINES_QUERY) {
                ((line = "machine " + read.text(*o, QVR_MachineName)) += ' ') +=
                    read.text(*o, QVR_MachineStartdState);
            } else {
                line = "cluster";
                for (qvr_data_specification n : {QVR_ClusterStartdTotal, QVR_ClusterStartdAvailable,
                                                 QVR_ClusterScheddTotal, QVR_ClusterScheddAvailable})
                    (line += ' ') += std::to_string(read.number(*o, n));
            }
            std::printf("%s\n", line.c_str());
        }
        // The ending integer tells whom the daemon saw.
        std::printf("ending %d\n",
                    static_cast<QvrQueryObject*>(static_cast<ReturnData*>(query))->endingInteger());
    }
    qvr_query_free_data(handle, &query, nullptr);
    qvr_free_resmgr(&handle, nullptr);
    return read.ok ? 0 : 1;
}
