// The job summary, the WLM statistics of running steps and the attribute
// list of the listings' queries.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrq/QvrqListing.h"
#include "commands/qvrq/QvrqMain.h"
#include "commands/qvrq/QvrqMessages.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobSummary.h"
#include "job/Status.h"
#include "job/Step.h"
#include "job/StepList.h"
#include "job/StepVars.h"
#include "job/WlmStat.h"
#include "sdo/AttributeTable.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace M = QvrqMsg::Main;

namespace {

// A failed read counts as 0, and v is set again after the call because the getter may have written
// to it. The error object is deleted unreported, so a summary count that can't be read shows up as
// zero instead of ending the listing.
int intOf(void* handle, void* object, qvr_data_specification spec) {
    int v = 0;
    QvError* err = nullptr;
    if (qvr_get_data(handle, object, spec, &v, &err) != 0) v = 0;
    delete err;
    return v;
}

// 2512-301 for a startd that cannot be reached, else the explanation.
void explainStartd(int rc, QvError* err, const char* host) {
    // Only prints: err stays with the caller, which deletes it after this returns. Any code other
    // than a communication error with no error object prints nothing, so callers set the return
    // code themselves.
    if (rc == QVR_API_COMM_ERROR) QvqSay(CmdMsg::ReceiveError, MyName, "Quarv_startd", host);
    else if (err != nullptr) err->explain(D_ALWAYS);
}

// A null handle is skipped, so callers may use this before their first query is built and once
// more at the end.
void freeQuery(void** query) {
    if (*query == nullptr) return;
    QvError* err = nullptr;
    qvr_query_free_data(resmgr_handle, query, &err);
    delete err;
}

// A new WLM statistics query on the step list (no filter for none).
int setWlmQuery(void** query, char** steplist) {
    // The filter holds the caller's array pointer, not a copy of the ids. A null steplist passes a
    // count of 0 and no filter, and f is then ignored.
    qvr_query_filter f{QVR_QUERY_STEPID, steplist};
    QvError* err = nullptr;
    const int rc = qvr_query_set(resmgr_handle, query, QVR_WLMSTAT_QUERY, steplist != nullptr ? 1 : 0,
                                 steplist != nullptr ? &f : nullptr, &err);
    if (rc != 0 && err != nullptr) err->explain(D_ALWAYS);
    delete err;
    return rc;
}

}  // namespace

// Built once, on the first call, and then shared; the reference stays valid for the rest of the
// program. Numbers keep the order of the tables, and one that occurs in several tables is taken at
// its first occurrence.
const std::vector<int>& QvqListingAttributes() {
    static const std::vector<int> list = [] {
        std::vector<int> out;
        const AttributeTable* tables[] = {&Job::table(),      &Credential::table(), &StepList::table(),
                                          &Step::table(),     &StepVars::table(),   &Status::table(),
                                          &QvMachine::table()};
        // Attributes left out of the listings' queries even though the tables hold them. A listing
        // that starts to read one of these has to take it off this list, or the query won't ask
        // for it.
        const int heavy[] = {QV_VarStepNodes,           QV_VarStepUsage,           QV_VarStepStarterUsage,
                             QV_VarStepMachineUsages,   QV_VarStepMessages,        QV_VarStepMigrateMessages,
                             QV_VarJobSubmittingCredential};
        for (const AttributeTable* t : tables)
            for (const Attribute* a : t->all()) {
                const int n = static_cast<int>(a->number);
                if (std::find(std::begin(heavy), std::end(heavy), n) == std::end(heavy) &&
                    std::find(out.begin(), out.end(), n) == out.end())
                    out.push_back(n);
            }
        // The lists' own entries.
        for (int n : {QV_VarAttributedListItems, QV_VarAttributedListRefreshRoute, QV_VarAttributedListLocate,
                      QV_VarContextListItems, QV_VarContextListRefreshRoute, QV_VarContextListOwner,
                      QV_VarContextListLocate})
            out.push_back(n);
        return out;
    }();
    return list;
}

// Prints one line per summary object and then the sums over all of them. The loop ends at num_objs
// or at the first null entry, whichever comes first; only a null list returns 1.
int DisplayJobSummaryInfo(void* rm_handle, JobSummary** jobsummary_list, int num_objs, int minor_opt) {
    if (jobsummary_list == nullptr) return 1;
    int s_total = 0, s_waiting = 0, s_pending = 0, s_running = 0, s_held = 0, s_preempted = 0;
    for (int i = 0; i < num_objs && jobsummary_list[i] != nullptr; ++i) {
        void* o = jobsummary_list[i];
        const int waiting = intOf(rm_handle, o, QVR_JobSummaryWaitingCount);
        const int running = intOf(rm_handle, o, QVR_JobSummaryRunningCount);
        const int pending = intOf(rm_handle, o, QVR_JobSummaryPendingCount);
        const int held = intOf(rm_handle, o, QVR_JobSummaryHeldCount);
        const int preempted = intOf(rm_handle, o, QVR_JobSummaryPreemptedCount);
        char* name = nullptr;
        QvError* err = nullptr;
        if (qvr_get_data(rm_handle, o, QVR_JobSummaryName, &name, &err) != 0) name = nullptr;
        delete err;
        // The total is derived here, not read from the object: 2 waiting, 3 running, 1 pending and
        // nothing held or preempted make 6.
        const int total = waiting + running + pending + held + preempted;
        // QRY_TOTAL suppresses the single lines but not the adding up below, so the last line is
        // the same either way.
        if (minor_opt != QRY_TOTAL)
            QvqSay(M::SummaryLine, name != nullptr ? name : "", total, waiting, pending, running, held, preempted);
        // The name comes back as an allocated C string that the caller must release with free, not
        // delete.
        std::free(name);
        s_total += total;
        s_waiting += waiting;
        s_pending += pending;
        s_running += running;
        s_held += held;
        s_preempted += preempted;
    }
    // The test is on the sum, so objects whose counts are all zero end with the "no job status"
    // message too, after any lines already printed for them.
    if (s_total != 0) QvqSay(M::SummaryLine, "Total", s_total, s_waiting, s_pending, s_running, s_held, s_preempted);
    else QvqSay(M::NoJobStatus, MyName);
    return 0;
}

// Null also stands for an object of another type, since the callers pass the result of a
// dynamic_cast. Nothing is printed then, and both callers ignore the -1.
int DisplayWlmStatInfo(const char* host_name, WlmStat* w) {
    if (w == nullptr) return -1;
    QvqSay(M::WlmHost, host_name);
    // Completes the host line begun by the message before it, so the two calls must stay together.
    dprintfx(CmdMsg::PlainFlags, ":\n");
    QvqSay(M::WlmCpu);
    QvqSay(M::WlmSnapshot, w->cpuSnapshotUsage);
    QvqSay(M::WlmTotal, static_cast<long long>(w->cpuTotalUsage));
    QvqSay(M::WlmReal);
    QvqSay(M::WlmSnapshot, w->memorySnapshotUsage);
    QvqSay(M::WlmHighWater, static_cast<long long>(w->memoryHighWater));
    QvqSay(M::WlmVirtual);
    QvqSay(M::WlmSnapshot64, static_cast<long long>(w->vmemorySnapshotUsage));
    QvqSay(M::WlmHighWater, static_cast<long long>(w->vmemoryHighWater));
    QvqSay(M::WlmLargePage);
    QvqSay(M::WlmSnapshot, w->largepagememorySnapshotUsage);
    return 0;
}

// Asks the startd of one host directly: just the first host is used, while the whole step list
// goes into the query filter. The banner names the first step alone, as in "n1.5.0@nodeA" for step
// n1.5.0 on host nodeA.
void ProcessWlmStat(char** hostlist, char** steplist) {
    const char* host = hostlist != nullptr && hostlist[0] != nullptr ? hostlist[0] : "";
    void* query = nullptr;
    if (setWlmQuery(&query, steplist) != 0) {
        set_rc(1);
        return;
    }
    void** objects = nullptr;
    QvError* err = nullptr;
    const int rc = qvr_query_get_data(resmgr_handle, query, QVR_QUERY_STARTD, host, &objects, &err);
    if (rc != 0) {
        explainStartd(rc, err, host);
        set_rc(1);
    } else if (objects != nullptr && objects[0] != nullptr) {
        std::string id = steplist != nullptr && steplist[0] != nullptr ? steplist[0] : "";
        id += "@";
        id += host;
        QvqSay(M::WlmBanner, id.c_str());
        // The void pointer must first become the Context base it was stored as, because
        // dynamic_cast can't start from void*.
        DisplayWlmStatInfo(host, dynamic_cast<WlmStat*>(static_cast<Context*>(objects[0])));
    } else {
        QvqSay(M::NoJobStatus, MyName);
    }
    delete err;
    freeQuery(&query);
}

// Builds a separate query for each running step and sends it to every machine of that step. An
// unreachable machine sets the return code to 1 and the walk goes on; a query that can't be built
// ends the whole walk.
void ProcessJobsForWlmStat(Job** job_list) {
    if (job_list == nullptr) {
        set_rc(1);
        return;
    }
    void* query = nullptr;
    bool any_running = false;
    for (Job** j = job_list; *j != nullptr; ++j) {
        JobStep::cursor_t cursor = nullptr;
        for (Step* step = (*j)->getFirstJobStep(cursor); step != nullptr; step = (*j)->getNextJobStep(cursor)) {
            if (step->state() != Step::STATE_RUNNING) continue;
            any_running = true;
            QvqSay(M::WlmBanner, step->id().data());
            // Releases the previous step's query before its handle is reused; on the first running
            // step the handle is still null and nothing happens.
            freeQuery(&query);
            // The filter needs a writable, null-terminated array of ids. The string and the array
            // live in the loop body, so they outlast the requests to this step's machines.
            std::string id = step->id().data();
            char* ids[] = {id.data(), nullptr};
            if (setWlmQuery(&query, ids) != 0) {
                set_rc(1);
                return;
            }
            UiLink<QvMachine>* link = nullptr;
            QvError* err = nullptr;
            for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link)) {
                // Drops the error of the previous machine, so that a message below can't come from
                // an earlier failure. The delete after the loop takes care of the last one.
                delete err;
                err = nullptr;
                const string name = m->name();
                void** objects = nullptr;
                const int rc = qvr_query_get_data(resmgr_handle, query, QVR_QUERY_STARTD, name.data(), &objects, &err);
                if (rc != 0) {
                    explainStartd(rc, err, name.data());
                    set_rc(1);
                } else if (objects != nullptr && objects[0] != nullptr) {
                    DisplayWlmStatInfo(name.data(), dynamic_cast<WlmStat*>(static_cast<Context*>(objects[0])));
                } else {
                    QvqSay(M::NoJobStatus, MyName);
                }
            }
            delete err;
        }
    }
    // Also reached with an empty job list; steps in other states don't count.
    if (!any_running) QvqSay(M::NoJobStatus, MyName);
    freeQuery(&query);
}

// With a host list the statistics come straight from that host's startd. Without one, the resource
// manager is first asked for the jobs, and their running steps lead to the machines to ask.
int RunWlmStat(char** hostlist, char** steplist, char** joblist) {
    // A missing cluster configuration is treated like one that doesn't enforce resources; the
    // return code is left as it was.
    if (QvConfig::this_cluster == nullptr || QvConfig::this_cluster->enforceResources() == 0) {
        dprintfx(CmdMsg::PlainFlags, M::NotEnforced, MyName);
        return get_rc();
    }
    if (hostlist != nullptr) {
        if (steplist != nullptr && steplist[0] != nullptr) ProcessWlmStat(hostlist, steplist);
        return get_rc();
    }
    // Both filters may be set at once. With neither, the count is 0 and the pointer null, which
    // asks for jobs without restriction.
    std::vector<qvr_query_filter> filters;
    if (steplist != nullptr && steplist[0] != nullptr) filters.push_back({QVR_QUERY_STEPID, steplist});
    if (joblist != nullptr && joblist[0] != nullptr) filters.push_back({QVR_QUERY_JOBID, joblist});
    void* query = nullptr;
    QvError* err = nullptr;
    if (qvr_query_set(resmgr_handle, &query, QVR_JOBS_QUERY, static_cast<int>(filters.size()),
                      filters.empty() ? nullptr : filters.data(), &err) != 0) {
        if (err) err->explain(D_ALWAYS);
        delete err;
        set_rc(1);
        return get_rc();
    }
    void** objects = nullptr;
    const int rc = qvr_query_get_data(resmgr_handle, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
    if (rc == QVR_API_COMM_ERROR) {
        const char* host = api_process != nullptr ? api_process->resmgr_name.data() : "";
        QvqSay(CmdMsg::ReceiveError, MyName, "Quarv_resource_mgr", host);
        set_rc(1);
    } else if (rc != 0) {
        if (err) err->explain(D_ALWAYS);
        set_rc(1);
    } else if (objects == nullptr) {
        QvqSay(M::NoJobStatus, MyName);
    } else {
        // The array is reinterpreted in place, which relies on a jobs query delivering Job
        // pointers and ending with a null. The query is released only after this walk, since the
        // jobs are its data.
        ProcessJobsForWlmStat(reinterpret_cast<Job**>(objects));
    }
    delete err;
    freeQuery(&query);
    return get_rc();
}
