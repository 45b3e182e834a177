// qvr_get_data: one attribute of an object a query returned. The object is
// known by its own type (sub_type, checked with a dynamic cast), never by the
// attribute the caller names. Texts and lists are separate copies in malloc'd
// memory; objects handed out (the unavailable machines) stay the owner's.
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/QvrGetDataList.h"
#include "api/common/QvrQuery.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/ScheddState.h"
#include "job/JobSummary.h"
#include "thread/LockTrace.h"
#include "util/QvError.h"

// Gives back the reference add took on each machine. A pointer got from first or next must not be
// used after this, unless its user holds a reference too.
QvrUnavailableMachineList::~QvrUnavailableMachineList() {
    for (QvMachine* m : machines_) m->rel_ref(__PRETTY_FUNCTION__);
}

void QvrUnavailableMachineList::add(QvMachine* m) {
    m->get_ref(__PRETTY_FUNCTION__);
    machines_.push_back(m);
}

// Only the cursor is reset here; next does the rest, so an empty list gives null from both.
QvMachine* QvrUnavailableMachineList::first() {
    next_ = 0;
    return next();
}

// The cursor belongs to the list, not to the reader: whoever reads the same list shares one
// position. Past the last machine it stays at the end, and further calls give null until first is
// called.
QvMachine* QvrUnavailableMachineList::next() {
    if (next_ >= machines_.size()) return nullptr;
    return machines_[next_++];
}

namespace {

// Joins attribute and object: kindOfSpec gives the kind an attribute needs, kindOfObject the kind
// the object is, and qvr_get_data goes on only when the two agree.
enum class Kind { None, Machine, MachineGroup, JobSummary, Cluster, UnavailableList };

const char* kindName(Kind k) {
    switch (k) {
    case Kind::Machine: return "machine";
    case Kind::MachineGroup: return "machine group";
    case Kind::JobSummary: return "job summary";
    case Kind::Cluster: return "cluster";
    case Kind::UnavailableList: return "list of unavailable machines";
    case Kind::None: break;
    }
    return "unknown object";
}

// The kind of object a number belongs to; None for a number of no kind.
Kind kindOfSpec(int spec) {
    // Machine, cluster and list numbers are named one by one, group and job summary numbers are
    // taken as ranges below. A new machine or cluster attribute needs a case here as well as in
    // the function that answers it, or it is refused as no attribute number.
    switch (spec) {
    case QVR_MachineName:
    case QVR_MachineScheddState:
    case QVR_MachineStartdState:
    case QVR_MachineScheddTotalJobs:
    case QVR_MachineStartdRunningJobs:
    case QVR_MachineScheddRunsHere:
    case QVR_MachineStartdRunsHere:
    case QVR_MachineMachineGroupName:
    case QVR_MachineScheddStepPending:
    case QVR_MachineScheddStepRemovePending:
    case QVR_MachineScheddStepStarting:
    case QVR_MachineScheddStepRunning:
    case QVR_MachineIsland: return Kind::Machine;
    case QVR_ClusterStartdTotal:
    case QVR_ClusterStartdAvailable:
    case QVR_ClusterScheddTotal:
    case QVR_ClusterScheddAvailable:
    case QVR_ClusterJobStepsInQueue:
    case QVR_ClusterTasksRunning:
    case QVR_ClusterMachineAbsentList:
    case QVR_ClusterMachineList:
    case QVR_ClusterGetUnavailableMachineList:
    case QVR_ClusterStartdStandbyTotal: return Kind::Cluster;
    // These are named for the cluster but belong to the list that
    // QVR_ClusterGetUnavailableMachineList hands out, because the cursor is kept there.
    case QVR_ClusterGetFirstUnavailableMachine:
    case QVR_ClusterGetNextUnavailableMachine: return Kind::UnavailableList;
    default: break;
    }
    // The group's range has a hole: numbers strictly between the pool list size and the explicitly
    // defined machines belong to no group attribute. A number that passes here without being
    // handled is still refused at the end of machineGroupData.
    if (spec >= QVR_MachineGroupName && spec <= QVR_MachineGroupIsland &&
        !(spec > QVR_MachineGroupPoolListSize && spec < QVR_MachineGroupExplicitlyDefinedMachines))
        return Kind::MachineGroup;
    if (spec >= QVR_JobSummaryName && spec <= QVR_JobSummaryPreemptedCount) return Kind::JobSummary;
    return Kind::None;
}

// sub_type selects the class to test and the dynamic cast confirms it; a mismatch gives None.
// qvr_get_data later dereferences the same casts without a null test and relies on this. The list
// of unavailable machines is looked for under the general context type, where the cast alone tells
// it from other contexts.
Kind kindOfObject(Element* e) {
    switch (e->sub_type()) {
    case QV_MachineType: return dynamic_cast<QvMachine*>(e) != nullptr ? Kind::Machine : Kind::None;
    case QV_MachineGroupType: return dynamic_cast<QvMachineGroup*>(e) != nullptr ? Kind::MachineGroup : Kind::None;
    case QV_JobSummaryType: return dynamic_cast<JobSummary*>(e) != nullptr ? Kind::JobSummary : Kind::None;
    case QV_ClusterType: return dynamic_cast<QvCluster*>(e) != nullptr ? Kind::Cluster : Kind::None;
    case QV_ContextType:
        return dynamic_cast<QvrUnavailableMachineList*>(e) != nullptr ? Kind::UnavailableList : Kind::None;
    default: break;
    }
    return Kind::None;
}

// Returns -1 whether or not the caller gave a place for the error, so a failing function can
// return this call directly. Text beyond 511 characters is cut. The attribute has the compiler
// check the arguments against the format.
__attribute__((format(printf, 2, 3))) int fail(QvError** errObj, const char* format, ...) {
    if (errObj != nullptr) {
        char text[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        *errObj = new QvError(QvError::SEVERROR, "qvr_get_data: %s\n", text);
    }
    return -1;
}

// Where one value goes, and the failure when its copy cannot be made.
struct Out {
    // Untyped, because the attribute decides what is written: the caller must pass the address of
    // an int, a double, a text pointer, a list pointer or an object pointer to match it.
    void* out;
    int spec;
    QvError** errObj;

    int putInt(int v) const {
        *static_cast<int*>(out) = v;
        return 0;
    }
    int putDouble(double v) const {
        *static_cast<double*>(out) = v;
        return 0;
    }
    // The pointer leaves as void* and may come back as the object of a later qvr_get_data call,
    // which casts it to Element*. Callers therefore convert to Element* first, since a pointer to
    // the derived class may hold another address.
    int putObject(void* v) const {
        *static_cast<void**>(out) = v;
        return 0;
    }
    // The copy includes the terminating null, hence n + 1. The caller's place is written only once
    // the copy exists, so a failed malloc leaves it as it was.
    int putText(const char* v) const {
        const size_t n = strlen(v);
        char* copy = static_cast<char*>(malloc(n + 1));
        if (copy == nullptr) return noMemory();
        memcpy(copy, v, n + 1);
        *static_cast<char**>(out) = copy;
        return 0;
    }
    int putList(const std::vector<string>& v) const {
        // The extra zeroed slot ends the list with a null pointer, by which the caller finds the
        // end: three names take four slots, and an empty vector gives a list with just the null.
        char** list = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
        if (list == nullptr) return noMemory();
        for (size_t i = 0; i < v.size(); ++i) {
            list[i] = strdup(v[i].data());
            // The copies made so far are freed with the list itself, so the caller gets either the
            // whole list or none.
            if (list[i] == nullptr) {
                for (size_t j = 0; j < i; ++j) free(list[j]);
                free(list);
                return noMemory();
            }
        }
        *static_cast<char***>(out) = list;
        return 0;
    }
    int noMemory() const { return fail(errObj, "there is no memory for the value of attribute %d.", spec); }
    // For an attribute number that is valid but whose value the object does not hold. It is a
    // failure, so that the caller does not take a zero or an empty text for a real value.
    int notKept(const char* kind, const string& name, const char* what) const {
        return fail(errObj, "the %s %s keeps no %s (attribute %d).", kind, name.data(), what, spec);
    }
};

// Translates the internal schedd state to the interface's own numbers. A state without a case
// gives the unknown number and not a failure.
int qvJobMgr(int scheddState) {
    switch (scheddState) {
    case scheddRunning: return QVR_JOB_MGR_RUNING;
    case scheddDrained: return QVR_JOB_MGR_DRAINED;
    case scheddDraining: return QVR_JOB_MGR_DRAINING;
    case scheddFlushed: return QVR_JOB_MGR_FLUSHED;
    case scheddFlushing: return QVR_JOB_MGR_FLUSHING;
    case scheddDown: return QVR_JOB_MGR_DOWN;
    default: break;
    }
    return QVR_JOB_MGR_UNKNOWN;
}

int machineData(QvMachine& m, const Out& o) {
    // The group's name is read before the machine's lock: the group's own
    // lock is never taken under a member's.
    string group;
    if (o.spec == QVR_MachineMachineGroupName) {
        READ_LOCK(m.objectLock(), m.name().data());
        QvMachineGroup* g = m.get_machine_group();
        // Taken while the machine's lock still protects the pointer; it keeps the group in being
        // after the release, until its name has been copied.
        if (g != nullptr) g->get_ref(__PRETTY_FUNCTION__);
        RELEASE_LOCK(m.objectLock(), m.name().data());
        // A machine without a group is no failure: the caller gets an empty text, which it has to
        // free like any other.
        if (g == nullptr) return o.putText("");
        group = g->name();
        g->rel_ref(__PRETTY_FUNCTION__);
        return o.putText(group.data());
    }
    if (o.spec == QVR_MachineIsland) return o.notKept("machine", m.name(), "island");

    // All values are copied under one read lock, so they belong to the same moment, and the
    // allocations for the caller happen after the release. A new attribute should be copied here
    // too and not read from m in the switch.
    READ_LOCK(m.objectLock(), m.name().data());
    const QvMachine::ScheddCounts c = m.scheddCounts();
    const string name = m.name();
    const string startdState = m.startd_state();
    const int schedd = m.get_schedd_state();
    const int runningTasks = m.startd_running();
    const int scheddHere = m.schedd_runs_here();
    const int startdHere = m.startd_runs_here();
    RELEASE_LOCK(m.objectLock(), m.name().data());

    switch (o.spec) {
    case QVR_MachineName: return o.putText(name.data());
    case QVR_MachineScheddState: return o.putInt(qvJobMgr(schedd));
    case QVR_MachineStartdState: return o.putText(startdState.data());
    case QVR_MachineScheddTotalJobs: return o.putInt(c.total_jobs);
    case QVR_MachineStartdRunningJobs: return o.putInt(runningTasks);
    case QVR_MachineScheddRunsHere: return o.putInt(scheddHere);
    case QVR_MachineStartdRunsHere: return o.putInt(startdHere);
    case QVR_MachineScheddStepPending: return o.putInt(c.pending);
    case QVR_MachineScheddStepRemovePending: return o.putInt(c.remove_pending);
    case QVR_MachineScheddStepStarting: return o.putInt(c.starting);
    case QVR_MachineScheddStepRunning: return o.putInt(c.running);
    default: break;
    }
    return fail(o.errObj, "%d is not an attribute number of a machine.", o.spec);
}

// The traversal fills the functor, and the names are then sorted so that the result does not
// depend on the order of the traversal. The order is by bytes, not by number: "node10" comes
// before "node2".
std::vector<string> memberNames(QvMachineGroup& g) {
    AllMachinesFunctor f;
    g.traverseMemberMachineNames(f);
    std::vector<string> names;
    for (int i = 0; i < f.names.size(); ++i) names.push_back(f.names[i]);
    std::sort(names.begin(), names.end(),
              [](const string& a, const string& b) { return strcmp(a.data(), b.data()) < 0; });
    return names;
}

int machineGroupData(QvMachineGroup& g, const Out& o) {
    const string& name = g.name();
    // Texts, lists and values the group does not keep are answered in this switch. The counts have
    // no cases: they leave through default and are looked up in the table below.
    switch (o.spec) {
    case QVR_MachineGroupName: return o.putText(name.data());
    case QVR_MachineGroupRange: {
        string text;
        for (const string& n : memberNames(g)) {
            // The blank goes in front of each name but the first: "a" and "b" give "a b", and a
            // group without members gives an empty text.
            if (text.length() > 0) text += " ";
            text += n;
        }
        return o.putText(text.data());
    }
    case QVR_MachineGroupExplicitlyDefinedMachines: return o.putList(memberNames(g));
    case QVR_MachineGroupFeatureList: return o.notKept("machine group", name, "feature list");
    case QVR_MachineGroupConfiguredClassList: return o.notKept("machine group", name, "class list");
    case QVR_MachineGroupMachineMode: return o.notKept("machine group", name, "machine mode");
    case QVR_MachineGroupMaxStarters: return o.notKept("machine group", name, "maximum of starters");
    case QVR_MachineGroupPoolList:
    case QVR_MachineGroupPoolListSize: return o.notKept("machine group", name, "pool list");
    case QVR_MachineGroupReservationPermitted: return o.notKept("machine group", name, "reservation setting");
    case QVR_MachineGroupPrestartedStarters: return o.notKept("machine group", name, "prestarted starters");
    case QVR_MachineGroupRegion: return o.notKept("machine group", name, "region");
    case QVR_MachineGroupMaxDstgStarters: return o.notKept("machine group", name, "maximum of data staging starters");
    case QVR_MachineGroupMachineSpeed: return o.notKept("machine group", name, "machine speed");
    case QVR_MachineGroupIsland: return o.notKept("machine group", name, "island");
    default: break;
    }
    const QvMachineGroupCounts c = g.machineCounts();
    // 3901 to 3925 in the order of the counts.
    const int counts[] = {c.schedd_avail,
                          c.schedd_down,
                          c.schedd_drained,
                          c.schedd_draining,
                          c.schedd_running,
                          c.schedd_total,
                          c.schedd_total_job_steps,
                          c.step_starting,
                          c.step_idle,
                          c.step_held,
                          c.step_pending,
                          c.step_remove_pending,
                          c.step_unexpanded,
                          c.step_removed,
                          c.step_completed,
                          c.schedd_running_jobs,
                          c.startd_avail,
                          c.startd_down,
                          c.startd_suspend,
                          c.startd_idle,
                          c.startd_running,
                          c.startd_busy,
                          c.startd_total,
                          c.startd_total_running_tasks,
                          c.number_of_machines};
    // Ties the length of the table to the range of attribute numbers, so a count added on one side
    // only does not compile. It cannot see the order: two exchanged entries would compile and give
    // each other's value.
    static_assert(sizeof counts / sizeof counts[0] == QVR_MachineGroupNumMachs - QVR_MachineGroupScheddAvail + 1);
    // The distance from the first count's number is the index: 3901 reads counts[0], schedd_avail,
    // 3903 reads counts[2], schedd_drained, and 3925 reads counts[24], number_of_machines.
    if (o.spec >= QVR_MachineGroupScheddAvail && o.spec <= QVR_MachineGroupNumMachs)
        return o.putInt(counts[o.spec - QVR_MachineGroupScheddAvail]);
    return fail(o.errObj, "%d is not an attribute number of a machine group.", o.spec);
}

int jobSummaryData(JobSummary& j, const Out& o) {
    switch (o.spec) {
    case QVR_JobSummaryName: return o.putText(j.get_name().data());
    case QVR_JobSummaryRunningCount: return o.putInt(j.get_running_count());
    case QVR_JobSummaryPendingCount: return o.putInt(j.get_pending_count());
    case QVR_JobSummaryWaitingCount: return o.putInt(j.get_waiting_count());
    case QVR_JobSummaryHeldCount: return o.putInt(j.get_held_count());
    case QVR_JobSummaryPreemptedCount: return o.putInt(j.get_preempted_count());
    default: break;
    }
    return fail(o.errObj, "%d is not an attribute number of a job summary.", o.spec);
}

// Guards the making of a cluster's unavailable list.
std::mutex unavailable_list_lock;

QvrUnavailableMachineList* unavailableList(QvCluster& cl) {
    // Held from the look-up until the new list is stored in the cluster. Without it two threads
    // could each make a list, and the second would replace the one the first had already handed
    // out.
    std::lock_guard<std::mutex> g(unavailable_list_lock);
    // The list is made at the first request only. Later requests get the same object, with its
    // cursor where the last reader left it, so a reader begins with first.
    if (auto* l = dynamic_cast<QvrUnavailableMachineList*>(cl.unavailableMachineList())) return l;
    auto* list = new QvrUnavailableMachineList;
    for (const QvUnavailableMachine& u : cl.machineCounts().unavailable_machines) {
        // A record of the list's own, outside the process's machine table.
        auto* m = new QvMachine(u.name.data());
        m->set_schedd_state(static_cast<ScheddState>(u.schedd_state));
        m->set_startd_state(u.startd_state);
        m->set_startd_running(u.running_tasks);
        m->set_schedd_runs_here(u.schedd_runs_here);
        m->set_startd_runs_here(u.startd_runs_here);
        list->add(m);
    }
    cl.unavailableMachineList(list);
    return list;
}

int clusterData(QvCluster& cl, const Out& o) {
    // Answered before the counts are fetched, because unavailableList reads them itself and only
    // when it has to make the list.
    if (o.spec == QVR_ClusterGetUnavailableMachineList) return o.putObject(static_cast<Element*>(unavailableList(cl)));
    const QvClusterCounts c = cl.machineCounts();
    switch (o.spec) {
    case QVR_ClusterStartdTotal: return o.putInt(c.startd_total);
    case QVR_ClusterStartdAvailable: return o.putInt(c.startd_available);
    case QVR_ClusterScheddTotal: return o.putInt(c.schedd_total);
    case QVR_ClusterScheddAvailable: return o.putInt(c.schedd_available);
    case QVR_ClusterJobStepsInQueue: return o.putInt(c.job_steps_in_queue);
    case QVR_ClusterTasksRunning: return o.putInt(c.tasks_running);
    case QVR_ClusterMachineAbsentList: return o.putList(c.absent);
    case QVR_ClusterMachineList: return o.putList(c.machines);
    case QVR_ClusterStartdStandbyTotal: return o.putInt(c.startd_standby_total);
    default: break;
    }
    return fail(o.errObj, "%d is not an attribute number of a cluster.", o.spec);
}

// Reaching the end is a success with a null object, so a reader's loop stops on the null and not
// on the return value. No reference is taken for the caller: a machine that is to outlive the list
// needs one of the caller's own.
int unavailableListData(QvrUnavailableMachineList& l, const Out& o) {
    QvMachine* m = nullptr;
    if (o.spec == QVR_ClusterGetFirstUnavailableMachine) m = l.first();
    else if (o.spec == QVR_ClusterGetNextUnavailableMachine) m = l.next();
    else return fail(o.errObj, "%d is not an attribute number of a list of unavailable machines.", o.spec);
    return o.putObject(m != nullptr ? static_cast<Element*>(m) : nullptr);
}

}  // namespace

// The checks run from the arguments to the object, then the attribute, then whether the two match,
// so each mistake gets its own message. errObj is written only on failure: test the return value
// before reading it.
int qvr_get_data(void*, void* object, qvr_data_specification attribute, void* out, QvError** errObj) {
    const int spec = static_cast<int>(attribute);
    if (object == nullptr) return fail(errObj, "no object was given for attribute %d.", spec);
    if (out == nullptr) return fail(errObj, "no place was given for the value of attribute %d.", spec);
    // The query's objects are handed out as their data object (Element) part.
    auto* e = static_cast<Element*>(object);
    const Kind kind = kindOfObject(e);
    if (kind == Kind::None)
        return fail(errObj, "the object (type %s) is not one a query returns.", type_to_string(e->sub_type()));
    const Kind wanted = kindOfSpec(spec);
    if (wanted == Kind::None) return fail(errObj, "%d is not an attribute number.", spec);
    if (wanted != kind)
        return fail(errObj, "attribute %d is one of a %s; the object is a %s.", spec, kindName(wanted), kindName(kind));
    const Out o{out, spec, errObj};
    // The pointer casts here repeat those with which kindOfObject found the kind, so they do not
    // give null.
    switch (kind) {
    case Kind::Machine: return machineData(*dynamic_cast<QvMachine*>(e), o);
    case Kind::MachineGroup: return machineGroupData(*dynamic_cast<QvMachineGroup*>(e), o);
    case Kind::JobSummary: return jobSummaryData(*dynamic_cast<JobSummary*>(e), o);
    case Kind::Cluster: return clusterData(*dynamic_cast<QvCluster*>(e), o);
    case Kind::UnavailableList: return unavailableListData(*dynamic_cast<QvrUnavailableMachineList*>(e), o);
    case Kind::None: break;
    }
    return fail(errObj, "the object is not one a query returns.");
}
