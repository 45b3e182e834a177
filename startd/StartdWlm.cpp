// The startd's side of WLM: set-up at start, moving a starter's processes
// into its class, a step's statistics, the class deletion helper, and the
// removal of finished CPU sets.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "api/common/QueryParms.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "fwork/NetProcess.h"
#include "job/WlmStat.h"
#include "startd/DeleteWLMProcess.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"
#include "wlm/wlm.h"

namespace {

// Enforcing one of these on the cluster is enough for init_wlm to want the suspended-memory class.
const char* const kMemoryResources[] = {"ConsumableMemory", "ConsumableVirtualMemory", "ConsumableLargePageMemory"};

// Clears the whole structure so that fields a caller leaves alone reach WLM as zero. A wlm_args
// used for a second request must pass through here again, or names from the first one stay in it.
void zero(wlm_args& a, int versflags) {
    std::memset(&a, 0, sizeof a);
    a.versflags = versflags;
}

// A name longer than 4095 characters is cut, and the result is terminated either way.
void setName(char (&dst)[4096], const char* name) { std::snprintf(dst, sizeof dst, "%s", name); }

}  // namespace

// Both the cluster and the local machine must have enforcement on; a missing configuration object
// counts as off. A true result therefore also tells init_wlm that its cluster pointer is not null.
bool Startd::resourcesEnforced() {
    QvCluster* cl = QvConfig::this_cluster;
    StartdMachine* m = StartdMachine::local();
    return cl != nullptr && m != nullptr && cl->enforceResources() != 0 && m->enforceResources() != 0;
}

// Set-up runs while the flag is still 0, so a call after a failed attempt tries again. The flag is
// copied to the starter table afterwards because init_wlm may have just changed it.
void Startd::initParamsWlm() {
    dprintfx(D_FULLDEBUG, "WLM(init_param): Checking qv_started_wlm = %d.\n", qv_started_wlm.load());
    if (qv_started_wlm.load() == 0) init_wlm();
    Starters.wlm_in_use = qv_started_wlm.load();
}

// WLM_INITIALIZED means an earlier call already did the work and counts as success, so calling
// this repeatedly is harmless. Returns 0 or -1; the argument is ignored.
int Startd::setup_wlm(int) {
    dprintfx(D_FULLDEBUG, "WLM(setup_wlm): Calling wlm_initialize. [StartD]\n");
    const int rc = wlm_initialize(WLM_VERSION);
    if (rc == 0 || rc == WLM_INITIALIZED) return 0;
    dprintfx(D_ALWAYS, "WLM(setup_wlm): FAIL: wlm_initialize failed with %d [StartD]\n", rc);
    return -1;
}

// Brings WLM into the state the configuration asks for, in two stages: first switch it off, adopt
// a running WLM or load a configuration, then create the class for suspended steps if memory is
// enforced. Failures are logged and not returned; callers see the outcome in qv_started_wlm and in
// the cluster's enforcement setting.
void Startd::init_wlm() {
    QvCluster* cl = QvConfig::this_cluster;
    wlm_args req;
    zero(req, 0);
    // wlm_set takes this word by address: it carries the version and request bits in and, for a
    // query, the current state out.
    int state = WLM_VERSION;
    dprintfx(D_FULLDEBUG, "WLM(init_wlm): Calling setEuidEgid to root and system [StartD].\n");
    if (NetProcess::setEuidEgid(0, 0) != 0)
        dprintfx(D_ALWAYS, "WLM(init_wlm): setEuidEgid failed. Setup will continue [StartD].\n");

    bool suspended_class = false;
    // Deactivation is tested first, so it wins when the configuration asks for both deactivation
    // and enforcement.
    if (cl != nullptr && cl->deactivateEnforcement() != 0) {
        if (setup_wlm(1) != 0) {
            dprintfx(D_ALWAYS, "WLM(init_wlm): Setup failed for WLM. WLM will not be deactivated [StartD].\n");
        } else {
            state |= WLM_OFF;
            dprintfx(D_FULLDEBUG, "WLM(init_wlm): Calling wlm_set with WLM_OFF [StartD].\n");
            const int rc = wlm_set(&state);
            // errno is copied at once because the logging calls that follow may change it.
            const int err = errno;
            if (rc != 0) {
                dprintfx(D_ALWAYS, "WLM(init_wlm): wlm_set failed, rc = %d, errno = %d [StartD]\n", rc, err);
                dprintfx(D_ALWAYS, "WLM(init_wlm): WLM was not deactivated. [StartD]\n");
            } else {
                dprintfx(D_FULLDEBUG, "WLM(init_wlm): Setting qv_started_wlm to FALSE. [StartD]\n");
                qv_started_wlm = 0;
            }
        }
        // Reached on success and on failure alike: even if WLM could not be switched off, the
        // cluster stops enforcing.
        cl->enforceResources(0);
    } else if (resourcesEnforced()) {
        if (setup_wlm(1) != 0) {
            dprintfx(D_ALWAYS, "WLM(init_wlm): Setup failed for WLM. No Enforcement will be done. [StartD]\n");
            cl->enforceResources(0);
        } else {
            dprintfx(D_FULLDEBUG, "WLM(init_wlm): Call wlm_set to get the current WLM state. [StartD]\n");
            state |= WLM_QUERY;
            int rc = wlm_set(&state);
            int err = errno;
            if (rc != 0) {
                dprintfx(D_ALWAYS, "WLM(init_wlm): wlm_set failed, rc = %d, errno = %d [StartD]\n", rc, err);
                dprintfx(D_ALWAYS,
                         "WLM(init_wlm): Unable to determine current state of WLM. Assuming it is off. [StartD]\n");
                // Replaces the whole word, so the request bits left from the failed query cannot
                // be taken for a state. The test below then goes to the load branch.
                state = WLM_OFF;
            }
            // Just the off bit is examined, so active and passive both count as running. A WLM
            // that is already running is adopted as it is, without loading a configuration over
            // it.
            if ((state & WLM_OFF) == 0) {
                dprintfx(D_FULLDEBUG, "WLM(init_wlm): wlm_set returned WLM_ACTIVE or WLM_PASSIVE. [StartD]\n");
                dprintfx(D_FULLDEBUG, "WLM(init_wlm): Calling wlm_read_class. [StartD]\n");
                qv_started_wlm = 1;
                suspended_class = true;
            } else {
                dprintfx(D_FULLDEBUG, "WLM(init_wlm): wlm_set returned WLM_OFF. [StartD]\n");
                setName(req.confdir, "/etc/cgconfig.conf");
                setName(req.wlm_class.name, "/");
                // Replaces the 0 that zero() stored at the top; the request must be filled in
                // completely before wlm_load.
                req.versflags = 0x1000000E;
                dprintfx(D_FULLDEBUG, "WLM(init_wlm): Calling wlm_load for Quarv. [StartD]\n");
                rc = wlm_load(&req);
                err = errno;
                if (rc == 0) {
                    dprintfx(D_FULLDEBUG, "WLM(init_wlm): Setting qv_started_wlm to TRUE. [StartD]\n");
                    qv_started_wlm = 1;
                    suspended_class = true;
                } else {
                    dprintfx(D_ALWAYS, "WLM(init_wlm): wlm_load failed, rc = %d, errno = %d [StartD]\n", rc, err);
                    dprintfx(D_ALWAYS, "WLM(init_wlm): No Enforcement will be done. [StartD]\n");
                    cl->enforceResources(0);
                    // With the load failed, the suspended class is still wanted if the flag
                    // already says that WLM was started.
                    suspended_class = qv_started_wlm.load() == 1;
                }
            }
        }
    }

    StartdMachine* m = StartdMachine::local();
    // Becomes true when the cluster enforces at least one of the listed resources and the machine
    // has enforcement on. If either object is missing it stays false and no class is created.
    bool memory = false;
    for (const char* r : kMemoryResources)
        memory = memory || (cl != nullptr && m != nullptr && cl->enforcesResource(r) != 0 && m->enforceResources() != 0);
    if (suspended_class && memory) {
        // The structure may still hold the directory and class name from the load branch, so it is
        // wiped before it describes a new class.
        zero(req, WLM_VERSION);
        dprintfx(D_FULLDEBUG, "WLM(init_wlm): Creating default QVSuspendedMem class. [StartD]\n");
        int rc = wlm_init_class_definition(&req);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "WLM(init_wlm): wlm_init_class_definition failed, rc = %d, errno = %d [StartD]\n", rc,
                     errno);
            dprintfx(D_ALWAYS, "WLM(init_wlm): No QVSuspendedMem class will be created. [StartD]\n");
        } else {
            // These fields are set after wlm_init_class_definition, which fills the class with
            // defaults and would overwrite them. The name must match the one assignWLMTasks uses
            // for suspended steps. A failed create is logged and start-up goes on.
            setName(req.wlm_class.name, "QUARV/QVSuspendedMem");
            req.wlm_class.res[WLM_MEM].softmax = 1;
            req.wlm_class.mem_chg_move = 1;
            rc = wlm_create_class(&req);
            if (rc != 0)
                dprintfx(D_ALWAYS, "WLM(init_wlm): wlm_create_class failed for class %s, rc = %d, errno = %d. [StartD]\n",
                         req.wlm_class.name, rc, errno);
        }
    }

    // Gives back the ids taken at the top. The branches above all fall through to this point; a
    // return added among them would leave the daemon running with the root ids.
    dprintfx(D_FULLDEBUG, "WLM(init_wlm): Calling unsetEuidEgid. [StartD]\n");
    if (NetProcess::unsetEuidEgid() != 0)
        dprintfx(D_ALWAYS, "WLM(init_wlm): unsetEuidEgid failed. Setup will continue. [StartD]\n");
}

// Fills pids from the tasks file of the starter's freezer group. With qv_freezer_dir "/fz", startd
// pid 100 and pid 4711 it reads /fz/100/4711/tasks. Returns 0 on success, also when the file lists
// nothing, and -1 when it cannot be opened.
int Startd::getChildrenFromProcessTable(int pid, Vector<int>* pids) {
    static const char* who = "int Startd::getChildrenFromProcessTable(int, Vector<int>*)";
    string path = qv_freezer_dir;
    path += "/";
    path += the_startd_pid;
    path += "/";
    path += string(std::to_string(pid).c_str());
    path += "/tasks";
    dprintfx(D_ALWAYS, "getChildrenFromProcessTable, file %s\n", path.data());
    std::ifstream in(path.data());
    if (!in) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", who, path.data(), err, strerror(err));
        return -1;
    }
    // Cleared after the open has succeeded, so on failure the caller's vector keeps its contents.
    // Reading then stops at the end of the file or at the first text that is not a number.
    pids->clear();
    int p = 0;
    while (in >> p) pids->insert(p);
    return 0;
}

// Moves the processes listed for a starter into a WLM class. Returns 0 without doing anything when
// process tracking is off, -1 when the list cannot be read, and otherwise the result of
// wlm_assign.
int Startd::assignWLMTasks(int pid, int suspended) {
    if (process_tracking == 0) {
        dprintfx(D_ALWAYS,
                 "WLM(assignWLMTasks): This function was called without process tracking enabled.  No child processes "
                 "will be assigned. [StartD]\n");
        return 0;
    }
    Vector<int> pids(0, 5);
    if (getChildrenFromProcessTable(pid, &pids) < 0) {
        dprintfx(D_ALWAYS,
                 "WLM(assignWLMTasks): getChildrenFromProcessTable failed to return any process ids. [StartD]\n");
        return -1;
    }
    dprintfx(D_FULLDEBUG, "WLM(assignWLMTasks): Calling setEuidEgid to root and system. [StartD]\n");
    if (NetProcess::setEuidEgid(0, 0) != 0)
        dprintfx(D_ALWAYS, "WLM(assignWLMTasks): setEuidEgid failed. Interaction with WLM will continue. [StartD]\n");
    // For pid 4711 the class is QUARV/4711, the same name getWlmStatData builds for its query; a
    // nonzero suspended selects the shared class that init_wlm creates.
    std::string cls = suspended != 0 ? "QUARV/QVSuspendedMem" : "QUARV/" + std::to_string(pid);
    // One element more than needed, left at zero: three pids give four entries ending in 0, while
    // the count passed on stays 3. The extra element also keeps the array from being empty when no
    // pids were found.
    std::vector<int> list(static_cast<size_t>(pids.size()) + 1, 0);
    for (int i = 0; i < pids.size(); ++i) {
        dprintfx(D_FULLDEBUG, "WLM(assignWLMTasks): Assigning process %d to class %s. [StartD]\n", pids[i],
                 cls.c_str());
        list[static_cast<size_t>(i)] = pids[i];
    }
    // The structure borrows the buffers of list and cls, so neither may be changed or go out of
    // scope before wlm_assign returns.
    wlm_assign_args a{0x10000001, list.data(), pids.size(), 0, 0, cls.data()};
    dprintfx(D_FULLDEBUG, "WLM(assignWLMTasks): Calling wlm_assign. [StartD]\n");
    const int rc = wlm_assign(&a);
    // A failure does not return here, because the ids must be restored first; rc is handed to the
    // caller at the end.
    if (rc != 0)
        dprintfx(D_ALWAYS, "WLM(assignWLMTasks): wlm_assign failed for class %s, rc = %d. [StartD]\n", cls.c_str(), rc);
    dprintfx(D_FULLDEBUG, "WLM(assignWLMTasks): Calling unsetEuidEgid. [StartD]\n");
    if (NetProcess::unsetEuidEgid() != 0) dprintfx(D_ALWAYS, "WLM(assignWLMTasks): unsetEuidEgid failed. [StartD]\n");
    return rc;
}

// Looks up the first step of the query, ignoring further ones, and reads the statistics of its
// starter's class. The result is allocated with new and passes to the caller; null means that no
// statistics could be obtained.
WlmStat* Startd::getWlmStatData(QueryParms* query) {
    static const char* who = "WlmStat* Startd::getWlmStatData(QueryParms*)";
    const string step_id = query != nullptr && query->stepList.size() > 0 ? query->stepList[0] : string("");
    // A found entry carries a reference that has to be released at the end. From here on failures
    // leave result null and fall through instead of returning, so that relRef is reached.
    StartdStep* s = Starters.getEntry(step_id);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "WLM(getWlmStatData): Unable to locate StarterTable entry for step %s. [StartD]\n",
                 step_id.data());
        return nullptr;
    }
    WlmStat* result = nullptr;
    const int pid = s->pid();
    // The class is named after the starter's pid, so without a pid there is nothing to ask for.
    if (pid == 0) {
        dprintfx(D_ALWAYS, "WLM(getWlmStatData): No StarterPid associated with step %s. [StartD]\n", step_id.data());
    } else {
        const std::string cls = "QUARV/" + std::to_string(pid);
        wlm_args req;
        zero(req, 0x10000040);
        setName(req.wlm_class.name, cls.c_str());
        dprintfx(D_FULLDEBUG,
                 "WLM(getWlmStatData): Calling wlm_get_info for step %s using WLM class %s. [StartD]\n",
                 step_id.data(), cls.c_str());
        wlm_info info{};
        // Goes in as the room available, one wlm_info, and comes back as the number of classes
        // found. Anything but exactly 1 is rejected, since a single record could not stand for
        // several classes.
        int count = 1;
        const int rc = wlm_get_info(&req, &info, &count);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "WLM(getWlmStatData): wlm_get_info failed for step %s. errno = %d [StartD]\n",
                     step_id.data(), errno);
        } else if (count == 0) {
            dprintfx(D_ALWAYS, "WLM(getWlmStatData): wlm_get_info returned a count of 0 for step %s. [StartD]\n",
                     step_id.data());
        } else if (count > 1) {
            dprintfx(D_ALWAYS,
                     "WLM(getWlmStatData): wlm_get_info returned more than one WLM class.  No statistics will be "
                     "reported. [StartD]\n");
        } else {
            const long page_size = sysconf(_SC_PAGESIZE);
            result = new WlmStat;
            result->cpuTotalUsage = info.cpu_total_usec;
            result->cpuSnapshotUsage = info.cpu_snapshot_sec;
            result->memorySnapshotUsage = info.memory_snapshot_mb;
            result->memoryHighWater = info.memory_high_water_mb;
            // Converts pages to megabytes, rounding down: 2560 pages of 4096 bytes give 10, and
            // 300 pages give 1. The multiplication must come first, because 4096 / (1 << 20) is 0
            // in integer arithmetic. The other figures are copied unscaled.
            result->vmemorySnapshotUsage = static_cast<int64_t>(info.vmemory_snapshot_pages * page_size / (1 << 20));
            result->vmemoryHighWater = info.vmemory_high_water_mb;
            result->largepagememorySnapshotUsage = info.largepage_snapshot_mb;
            dprintfx(D_ALWAYS, "cpuTotalUsage: %lld\n", static_cast<long long>(result->cpuTotalUsage));
            dprintfx(D_FULLDEBUG,
                     "WLM(getWlmStatData): wlmStatObject: cpu total %lld cpu snapshot %d memory high water %lld "
                     "memory snapshot %d. [StartD]\n",
                     static_cast<long long>(result->cpuTotalUsage), result->cpuSnapshotUsage,
                     static_cast<long long>(result->memoryHighWater), result->memorySnapshotUsage);
            dprintfx(D_FULLDEBUG, "WLM(getWlmStatData): page_size=%d [StartD]\n", static_cast<int>(page_size));
            dprintfx(D_FULLDEBUG,
                     "WLM(getWlmStatData): wlmStatObject: virtual memory high water=%lld, virtual memory "
                     "snapshot=%lld, lpm snapshot=%i [StartD]\n",
                     static_cast<long long>(result->vmemoryHighWater),
                     static_cast<long long>(result->vmemorySnapshotUsage), result->largepagememorySnapshotUsage);
        }
    }
    // Balances the reference from getEntry; s must not be used after this.
    StartdStep::relRef(s, who, __LINE__);
    return result;
}

// Runs the deletion of a class in a child process and returns what spawnChild reports.
int Startd::forkDeleteWLMClass(char* className) {
    static const char* who = "int Startd::forkDeleteWLMClass(char*)";
    auto* p = new DeleteWLMProcess(className);
    // The reference is taken inside the arguments of the log call, and released the same way
    // below, so removing these log lines would also remove the counting. It keeps the object alive
    // across spawnChild.
    dprintfx(D_REFCOUNT, "+REF(DeleteWLMProcess): count incremented to %d, label %s.\n", p->get_ref(who), who);
    const int rc = p->spawnChild();
    // The last release deletes the object.
    dprintfx(D_REFCOUNT, "-REF(DeleteWLMProcess): count decremented to %d, label %s.\n", p->rel_ref(who), who);
    return rc;
}

// Removes the CPU sets whose names mark them as finished. A host without the cpuset directory is
// normal and returns silently; a directory that exists but cannot be opened is logged.
void Startd::deleteCpuSet() {
    static const char* who = "static void Startd::deleteCpuSet()";
    const string dir = SysRoot::path("/dev/cpuset/");
    struct stat st;
    if (::stat(dir.data(), &st) != 0) return;
    DIR* d = ::opendir(dir.data());
    if (d == nullptr) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s.\n", who, dir.data());
        return;
    }
    // Names are collected first and removed after the directory is closed, since deleting entries
    // during readdir can disturb the scan. The match is case-sensitive and may be anywhere in the
    // name: "a.FINISH.7" qualifies, "finish7" does not.
    std::vector<std::string> finished;
    while (dirent* e = ::readdir(d))
        if (std::strstr(e->d_name, "FINISH") != nullptr) finished.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : finished) {
        string path = dir;
        path += name.c_str();
        // In a cpuset file system rmdir on the directory deletes the set, without emptying it of
        // its control files first. It fails while the set still has processes or child sets; that
        // is logged and the loop goes on to the next name.
        if (::rmdir(path.data()) != 0) dprintfx(D_ALWAYS, "fail to rmdir cpuset file %s.\n", path.data());
    }
}
