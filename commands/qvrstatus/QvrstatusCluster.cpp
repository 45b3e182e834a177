// The cluster listings (counts, unavailable and absent machines, where the
// resource manager and each region manager serve from) and the region line.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/common/ApiProcess.h"
#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

namespace {

// Returns the call's code and discards the error object, so a failure prints nothing. Callers set
// out to a default beforehand.
template <typename T>
int get(void* handle, void* object, qvr_data_specification spec, T* out) {
    QvError* err = nullptr;
    const int rc = qvr_get_data(handle, object, spec, out, &err);
    delete err;
    return rc;
}
// Gives 0 when the query stores nothing, so a failed count reads as zero.
int getInt(void* handle, void* object, qvr_data_specification spec) {
    int v = 0;
    get(handle, object, spec, &v);
    return v;
}

// The unavailable machines of the cluster, walked in list order.
template <typename F>
void walkUnavailable(void* handle, QvCluster* cl, F visit) {
    // A failed query or an empty list ends the walk quietly; visit is then simply not called
    // again.
    void* list = nullptr;
    if (get(handle, cl, QVR_ClusterGetUnavailableMachineList, &list) != 0 || list == nullptr) return;
    void* m = nullptr;
    if (get(handle, list, QVR_ClusterGetFirstUnavailableMachine, &m) != 0) return;
    while (m != nullptr) {
        visit(m);
        // Starts as null, so that a call which stores nothing ends the loop instead of visiting
        // the same machine again.
        void* next = nullptr;
        if (get(handle, list, QVR_ClusterGetNextUnavailableMachine, &next) != 0) return;
        m = next;
    }
}

std::string text(void* handle, void* object, qvr_data_specification spec) {
    // The returned text belongs to the caller: it is copied and then freed here, and a null one
    // becomes an empty string.
    char* t = nullptr;
    get(handle, object, spec, &t);
    std::string s = orEmpty(t);
    std::free(t);
    return s;
}

std::string count9(int v) { return std::to_string(p_imax(v, 999999999)); }

// The active name can be empty or the word "None"; both mean that nobody serves the region.
bool noManager(const std::string& active) { return active.empty() || active == "None"; }

// The resource manager sentence; the long listing's texts end with ".".
std::string resourceManagerLine(bool longForm) {
    // Brings the global activeResd up to date when the API process knows a name, and otherwise
    // keeps the earlier one. The old text is released with free, so activeResd must only ever hold
    // heap memory or null.
    const std::string current = CurrentResourceManager();
    if (!current.empty()) {
        std::free(activeResd);
        activeResd = dupText(current.c_str());
    }
    std::string out;
    char buf[2048];
    // The configured name equal to the active one means the primary serves; any difference is
    // reported as an alternate.
    if (strcmp(orEmpty(activeResd), ResourceManager.data()) == 0) {
        std::snprintf(buf, sizeof buf,
                      longForm ? "The Resource Manager is defined on %s.\n\n" : "The Resource Manager is defined on %s\n",
                      orEmpty(activeResd));
    } else {
        std::snprintf(buf, sizeof buf,
                      longForm ? "The Resource Manager is defined on %s, but is unusable\nAlternate Resource Manager "
                                 "is serving from %s.\n"
                               : "The Resource Manager is defined on %s, but is unusable\nAlternate Resource Manager "
                                 "is serving from %s\n",
                      ResourceManager.data(), orEmpty(activeResd));
    }
    out = buf;
    // Added to both forms on top of the newlines in the sentence: the long primary text ends with
    // four, the short one with three.
    out += "\n\n";
    return out;
}

// Frees a null-terminated array together with its strings; a null array is accepted.
void freeList(char** l) {
    for (char** p = l; p != nullptr && *p != nullptr; ++p) std::free(*p);
    std::free(l);
}

}  // namespace

std::string CurrentResourceManager() {
    // Empty while no API process object exists, which makes resourceManagerLine keep the name it
    // already has.
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    return p != nullptr ? std::string(p->resmgr_name.data()) : std::string();
}

// Copies what the displays need out of a null-terminated array, so that the views do not depend on
// the region objects afterwards. A null array gives no regions.
std::vector<RegionView> ReadRegions(QvRegion** regions) {
    std::vector<RegionView> out;
    for (QvRegion** r = regions; r != nullptr && *r != nullptr; ++r) {
        RegionView v;
        string name, active;
        (*r)->get_name(name);
        (*r)->get_activeRegMgr(active);
        Vector<string> list;
        (*r)->get_region_mgr_list(list);
        v.name = name.data();
        v.active = active.data();
        // The order must be kept: the first manager is the one the region is defined on, and the
        // others are alternates.
        for (int i = 0; i < list.size(); ++i) v.managers.emplace_back(list[i].data());
        out.push_back(v);
    }
    return out;
}

// Adds to the counters, so s must be zeroed beforehand. With managers a and b, active a counts as
// active only; active b counts as active, down and alternate, since the defined manager is not the
// one serving; "None" counts as down only.
void CountRegions(CLUSTER_STATUS_SHORT* s, const std::vector<RegionView>& regions) {
    for (const RegionView& r : regions) {
        s->region_total += 1;
        const bool none = noManager(r.active);
        const bool first = !r.managers.empty() && r.active == r.managers.front();
        if (!none) s->active_region_manager += 1;
        if (none || r.managers.empty() || !first) s->region_manager_down += 1;
        if (!none && !r.managers.empty() && !first) s->region_manager_alternate += 1;
    }
}

void CreateClusterStatusShort(QvCluster* cl, CLUSTER_STATUS_SHORT* s, string /*cluster_name*/, QvRegion** regions,
                              void* handle) {
    *s = CLUSTER_STATUS_SHORT{};
    // The cluster keeps no second machine name list: nothing is subtracted.
    s->total_machine = static_cast<int>(configured_machines.size());
    char** absent = nullptr;
    // Only the number is wanted here, so the list is freed at once. When the query fails the count
    // stays 0.
    if (get(handle, cl, QVR_ClusterMachineAbsentList, &absent) == 0) {
        for (char** p = absent; p != nullptr && *p != nullptr; ++p) s->absent_machine += 1;
        freeList(absent);
    }
    s->schedd_total = getInt(handle, cl, QVR_ClusterScheddTotal);
    s->schedd_avail = getInt(handle, cl, QVR_ClusterScheddAvailable);
    s->job_steps_in_queue = getInt(handle, cl, QVR_ClusterJobStepsInQueue);
    s->startd_total = getInt(handle, cl, QVR_ClusterStartdTotal);
    s->startd_avail = getInt(handle, cl, QVR_ClusterStartdAvailable);
    s->tasks_running = getInt(handle, cl, QVR_ClusterTasksRunning);
    s->startd_standby = getInt(handle, cl, QVR_ClusterStartdStandbyTotal);
    // A machine can add to the startd counts, the schedd counts or both. States other than those
    // tested are not counted. The startd state arrives as text and is compared without regard to
    // case, the schedd state as a number.
    walkUnavailable(handle, cl, [&](void* m) {
        if (getInt(handle, m, QVR_MachineStartdRunsHere) != 0) {
            const std::string state = text(handle, m, QVR_MachineStartdState);
            if (strcasecmp(state.c_str(), "Down") == 0) s->startd_down += 1;
            if (strcasecmp(state.c_str(), "Suspend") == 0) s->startd_suspend += 1;
        }
        if (getInt(handle, m, QVR_MachineScheddRunsHere) != 0) {
            const int st = getInt(handle, m, QVR_MachineScheddState);
            if (st == QVR_JOB_MGR_DOWN) s->schedd_down += 1;
            if (st == QVR_JOB_MGR_DRAINED) s->schedd_drained += 1;
            if (st == QVR_JOB_MGR_DRAINING) s->schedd_draining += 1;
        }
    });
    CountRegions(s, ReadRegions(regions));
}

void CreateClusterStatusLong(QvCluster* cl, CLUSTER_STATUS_LONG* s, string /*cluster_name*/, void* handle) {
    QvError* err = nullptr;
    char** absent = nullptr;
    // Unlike the other queries, a failure here is explained to the user and ends the program with
    // status 1.
    if (qvr_get_data(handle, cl, QVR_ClusterMachineAbsentList, &absent, &err) != 0) {
        if (err != nullptr) err->explain(D_ALWAYS);
        delete err;
        finish(1);
    }
    delete err;
    // s takes over the array and its strings, so they are not freed here.
    s->absent_machine_names = absent;
    // The first walk only counts, as the arrays need their size before the second walk fills them.
    int n = 0;
    walkUnavailable(handle, cl, [&](void*) { ++n; });
    auto alloc = [n]() {
        // One entry more than there are machines. calloc zeroes them, so the last stays null and
        // ends the list for the displays.
        auto** a = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
        if (a == nullptr) OutOfMemory();
        return a;
    };
    s->unavailable_machine_names = alloc();
    s->unavailable_machine_schedd_states = alloc();
    s->unavailable_machine_startd_states = alloc();
    int i = 0;
    walkUnavailable(handle, cl, [&](void* m) {
        // Keeps the second walk inside the arrays if it meets more machines than the first one
        // counted.
        if (i >= n) return;
        s->unavailable_machine_names[i] = dupText(text(handle, m, QVR_MachineName).c_str());
        // "NC" remains when no schedd runs on the machine.
        const char* schedd = "NC";
        if (getInt(handle, m, QVR_MachineScheddRunsHere) != 0) {
            switch (getInt(handle, m, QVR_MachineScheddState)) {
            case QVR_JOB_MGR_RUNING: schedd = "Avail"; break;
            case QVR_JOB_MGR_DRAINED: schedd = "Drained"; break;
            case QVR_JOB_MGR_DRAINING: schedd = "Draining"; break;
            case QVR_JOB_MGR_DOWN: schedd = "Down"; break;
            default: schedd = "Unknown"; break;
            }
        }
        // Literals are copied too, so that every entry is heap memory with the same ownership.
        s->unavailable_machine_schedd_states[i] = dupText(schedd);
        std::string startd = "NC";
        if (getInt(handle, m, QVR_MachineStartdRunsHere) != 0) {
            startd = text(handle, m, QVR_MachineStartdState);
            // "Drain" is split by whether jobs still run there: Draining with some, Drained with
            // none. Other states are shown as they came.
            if (strcasecmp(startd.c_str(), "Drain") == 0)
                startd = getInt(handle, m, QVR_MachineStartdRunningJobs) != 0 ? "Draining" : "Drained";
        }
        s->unavailable_machine_startd_states[i] = dupText(startd.c_str());
        ++i;
    });
}

void DisplayClusterShortText(const CLUSTER_STATUS_SHORT& s) {
    std::string t = "Active   ";
    // Active machines are the configured ones less the absent ones: 10 configured with 2 absent
    // gives 8/10.
    t += cellOf(DSP_CLUSTER_COL1, count9(s.total_machine - s.absent_machine), 1) + "/" + count9(s.total_machine) + "\n";
    t += "Schedd   ";
    t += cellOf(DSP_CLUSTER_COL1, count9(s.schedd_avail), 1) + "/" +
         cellOf(DSP_CLUSTER_COL1, count9(s.schedd_total)) + cellOf(DSP_CLUSTER_COL2, count9(s.job_steps_in_queue), 1) +
         " job steps\n";
    t += "Startd   ";
    t += cellOf(DSP_CLUSTER_COL1, count9(s.startd_avail), 1) + "/" +
         cellOf(DSP_CLUSTER_COL1, count9(s.startd_total)) + cellOf(DSP_CLUSTER_COL2, count9(s.tasks_running), 1) +
         " running tasks\n";
    t += "RegionMgr";
    t += cellOf(DSP_CLUSTER_COL1, count9(s.active_region_manager), 1) + "/" + count9(s.region_total) +
         "\n";
    // Left out entirely when no machine is in standby.
    if (s.startd_standby > 0) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "\nTotal Computing nodes in Standby (S3) state    %d machines\n\n",
                      s.startd_standby);
        t += buf;
    }
    t += resourceManagerLine(false);
    t += "Absent:   ";
    t += cellOf(DSP_CLUSTER_STATE_DOWN, count9(s.absent_machine), 1) + "\n";
    // One row label with the columns under it. Title and values are built from the same cells, so
    // a column added here appears in both lines.
    struct Block {
        const char* row;
        std::vector<std::pair<DispSpecs, int>> cells;
    };
    const Block blocks[] = {
        {"Startd:   ", {{DSP_CLUSTER_STATE_DOWN, s.startd_down}, {DSP_CLUSTER_STATE_SUSPEND, s.startd_suspend}}},
        {"Schedd:   ",
         {{DSP_CLUSTER_STATE_DOWN, s.schedd_down},
          {DSP_CLUSTER_STATE_DRAINED, s.schedd_drained},
          {DSP_CLUSTER_STATE_DRAINING, s.schedd_draining}}},
        {"RegionMgr:",
         {{DSP_CLUSTER_STATE_DOWN, s.region_manager_down}, {DSP_CLUSTER_STATE_ALTERNATE, s.region_manager_alternate}}},
    };
    for (const Block& b : blocks) {
        // The ten spaces are as wide as each row label, which puts the values under their
        // headings.
        std::string title = b.row, values = "          ";
        for (size_t i = 0; i < b.cells.size(); ++i) {
            if (i > 0) {
                title += " ";
                values += " ";
            }
            title += headerCell(b.cells[i].first, 1);
            values += cellOf(b.cells[i].first, count9(b.cells[i].second), 1);
        }
        t += title + "\n" + values + "\n";
    }
    PrintLine(t);
}

// Prints only in the SHOW_INFO pass; other passes and a null record are ignored.
void DisplayClusterShortFormat(int showType, CLUSTER_STATUS_SHORT* s) {
    if (showType == SHOW_INFO && s != nullptr) DisplayClusterShortText(*s);
}

void DisplayClusterLongText(const CLUSTER_STATUS_LONG& s, const std::vector<RegionView>& regions) {
    std::string t;
    // The heading is dropped when there is no machine to list.
    if (s.unavailable_machine_names != nullptr && s.unavailable_machine_names[0] != nullptr) {
        t += headerCell(DSP_CLUSTER_MACHINE_NAME) + " schedd   startd\n";
        // The name array's null entry ends the loop; the two state arrays run parallel to it.
        for (int i = 0; s.unavailable_machine_names[i] != nullptr; ++i) {
            t += cellOf(DSP_CLUSTER_MACHINE_NAME, s.unavailable_machine_names[i]) + " " +
                 cellOf(DSP_CLUSTER_SCHEDD_STATE, orEmpty(s.unavailable_machine_schedd_states[i])) + " " +
                 cellOf(DSP_CLUSTER_STARTD_STATE, orEmpty(s.unavailable_machine_startd_states[i])) + " \n";
        }
        t += "\n";
    }
    // Counted first, because the number stands in the heading above the names.
    int absent = 0;
    for (char** p = s.absent_machine_names; p != nullptr && *p != nullptr; ++p) ++absent;
    if (absent > 0) {
        t += std::to_string(absent) + " machines are absent:\n";
        for (char** p = s.absent_machine_names; *p != nullptr; ++p) t += std::string("    ") + *p + "\n";
        t += "\n";
    }
    t += resourceManagerLine(true);
    // For region r with managers a and b and b active, this prints that the manager is defined on
    // a but is unusable, then that the alternate serves from b. With "None" active, the second
    // sentence says that nobody serves r.
    for (const RegionView& r : regions) {
        const std::string first = r.managers.empty() ? std::string() : r.managers.front();
        t += "The Region Manager for ";
        t += r.name + " is defined on ";
        if (!noManager(r.active) && !r.managers.empty() && Machine::nameCompare(r.active.c_str(), first.c_str()) == 0)
            t += r.active;
        else
            t += first + " but is unusable";
        t += ".\n";
        if (noManager(r.active)) {
            t += "There is no Region Manager serving ";
            t += r.name + ".\n";
        } else if (!r.managers.empty() && r.active != first) {
            t += "Alternate Region Manager is serving from ";
            t += r.active + ".\n";
        }
    }
    PrintLine(t);
}

// Called once per pass. SHOW_SIZING widens the name column to fit the longest machine name and
// prints nothing, so it has to come before SHOW_INFO for the table to line up.
void DisplayClusterLongFormat(int showType, CLUSTER_STATUS_LONG* s, QvRegion** regions) {
    if (s == nullptr) return;
    if (showType == SHOW_SIZING) {
        for (char** p = s->unavailable_machine_names; p != nullptr && *p != nullptr; ++p)
            resize_disp_rec(&dispRecs[DSP_CLUSTER_MACHINE_NAME], *p);
        return;
    }
    if (showType == SHOW_INFO) DisplayClusterLongText(*s, ReadRegions(regions));
}

void DisplayRegionFormat(REGION_STATUS* s) {
    // As in the adapter listing, a null record prints the separator line.
    if (s == nullptr) {
        dprintfx(CmdMsg::Flags, M::Separator.set, M::Separator.number, M::Separator.text);
        return;
    }
    dprintfx(CmdMsg::PlainFlags, "%s: %s\n", orEmpty(s->name), orEmpty(s->active_region_mgr));
}
