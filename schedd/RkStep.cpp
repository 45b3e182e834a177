/*
 * Extends the framework step with the clusters of a scale-across step, two timers, class limit
 * checks and routing that depends on the stream's route word. encode and decode leave the ordinary
 * attributes to Step and add the cluster set, which is made on first use and walked with a cursor
 * that clusterAttribute also takes. The pending-state timer gets its period from the step's state
 * at the moment it is enabled, so a later state change counts only after another enable. The
 * destructor gives up both timers and the cluster set.
 */
#include "schedd/RkStep.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FairShare/FairShareData.h"
#include "FairShare/FairShareHashtable.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "job/UpdateStepRmEvent.h"
#include "schedd/MigrateTimer.h"
#include "schedd/PendingStateTimer.h"
#include "schedd/RkDaemon.h"
#include "sdo/ContextList.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "config/QvConfigReader.h"
#include "util/dprintf.h"

void RkStep::installCreator() { TypeRegistry::install(QV_StepType, &RkStep::createRkStep); }

Status::state_code RkStep::establishMachineState() const {
    switch (state()) {
        case STATE_PENDING:
            return Status::STATE_PENDING;
        case STATE_STARTING:
            return Status::STATE_READY;
        case STATE_RUNNING:
        // A step whose end is still pending keeps its machines in the running state;
        // STATE_COMPLETE_PENDING gives running, and STATE_COMPLETED is what moves them on.
        case STATE_COMPLETE_PENDING:
        case STATE_REJECT_PENDING:
        case STATE_REMOVE_PENDING:
        case STATE_VACATE_PENDING:
        case STATE_PREEMPT_PENDING:
        case STATE_MIGRATE_PENDING:
        case STATE_MIGRATE_RUNNING:
        case STATE_MIGRATE_TERMINATING:
            return Status::STATE_RUNNING;
        case STATE_COMPLETED:
            return Status::STATE_COMPLETED;
        case STATE_REMOVED:
            return Status::STATE_REMOVED;
        case STATE_PREEMPTED:
        case STATE_RESUME_PENDING:
            return Status::STATE_PREEMPTED;
        case STATE_MIGRATE_PAUSED:
            return Status::STATE_MIGRATE_PAUSED;
        default:
            return Status::STATE_IDLE;
    }
}

void RkStep::removeDispatchData() {
    // The per-cluster dispatch data comes with the scale-across clusters;
    // the framework step keeps nothing further here.
}

void RkStep::incrementMoveSpoolMachineCount() {
    ++movespool_machine_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, movespool_machine_count);
}

void RkStep::decrementMoveSpoolMachineCount() {
    --movespool_machine_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, movespool_machine_count);
}

// Records the calling thread as lock holder, which writeLockHolder then reports in place of the
// framework's answer until enableContextLocking clears it. Without a current thread the field
// stays -1 and the framework's answer stands.
void RkStep::disableContextLocking() {
    Thread* self = Thread::getThread();
    write_lock_holder = self != nullptr ? self->thread_id() : -1;
}

void RkStep::enableContextLocking() { write_lock_holder = -1; }

int RkStep::writeLockHolder() { return write_lock_holder != -1 ? write_lock_holder : Step::writeLockHolder(); }

RkStep::~RkStep() {
    destroyMigrateTimer();
    if (pending_state_timer != nullptr) pending_state_timer->destroy();
    pending_state_timer = nullptr;
    // Gives back the one reference makeStepClusters took when it created the set.
    if (step_clusters != nullptr) step_clusters->rel_ref(__PRETTY_FUNCTION__);
    step_clusters = nullptr;
}

RkStep::ClusterSet& RkStep::makeStepClusters() {
    if (step_clusters == nullptr) {
        step_clusters = new ClusterSet();
        step_clusters->locate = 1;
        step_clusters->get_ref(__PRETTY_FUNCTION__);
    }
    return *step_clusters;
}

// Resetting the cursor starts the walk from the beginning; nextStepCluster goes on from wherever
// the same cursor stands.
QvMCluster* RkStep::firstStepCluster(ClusterCursor& c) {
    c = nullptr;
    return step_clusters != nullptr ? step_clusters->next(c) : nullptr;
}

QvMCluster* RkStep::nextStepCluster(ClusterCursor& c) {
    return step_clusters != nullptr ? step_clusters->next(c) : nullptr;
}

// Answers for the entry the cursor is on, so it belongs after a firstStepCluster, nextStepCluster
// or stepCluster call that returned a cluster.
RkClusterAttribute* RkStep::clusterAttribute(ClusterCursor& c) {
    return step_clusters != nullptr ? step_clusters->attribute(c) : nullptr;
}

namespace {

// A limit of a class stanza: seconds, [[hh:]mm:]ss, or "unlimited"; -1 when
// absent or unlimited.
int64_t parseLimit(const string& text) {
    const std::string t = text.c_str();
    if (t.empty() || strcasecmp(t.c_str(), "unlimited") == 0) return -1;
    int64_t total = 0, part = 0;
    bool digits = false;
    for (char ch : t) {
        if (ch >= '0' && ch <= '9') {
            part = part * 10 + (ch - '0');
            digits = true;
            // Checked after each digit, so part cannot overflow however long the number is; a
            // larger part makes the whole text count as no limit.
            if (part > (int64_t{1} << 40)) return -1;
        } else if (ch == ':' && digits) {
            // Each colon moves the sum up one unit of sixty. "1:30:00" gives (0 + 1) * 60 = 60,
            // then (60 + 30) * 60 = 5400, and the last part adds 0 for 5400 seconds.
            total = (total + part) * 60;
            part = 0;
            digits = false;
        } else {
            // A blank, a sign, a letter or a colon with no digits before it ends here, so
            // malformed text reads as no limit.
            return -1;
        }
    }
    // digits is false after a trailing colon, so "10:" gives -1 and not 600.
    return digits ? total + part : -1;
}

// The class's hard and soft limit from "wall_clock_limit = hard[,soft]".
void classLimits(const ConfigStanza& st, int64_t& hard, int64_t& soft) {
    const std::vector<string> words = st.getList("wall_clock_limit");
    hard = words.size() > 0 ? parseLimit(words[0]) : -1;
    soft = words.size() > 1 ? parseLimit(words[1]) : -1;
}

}  // namespace

// Any negative value prints as unlimited. Hours are not turned into days: 90061 becomes "25:01:01
// (90061 seconds)". The result is the caller's own string, so two limits in one message need two
// strings.
string& RkStep::formatTimeLimit(string& out, int64_t seconds) {
    char buf[64];
    if (seconds < 0)
        snprintf(buf, sizeof buf, "unlimited");
    else
        snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld (%lld seconds)", static_cast<long long>(seconds / 3600),
                 static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                 static_cast<long long>(seconds));
    out = buf;
    return out;
}

int RkStep::validClass(string& message) {
    const string& cls = getStepVars().jobClass;
    std::shared_ptr<const ConfigStanza> st = QvConfigReader::stanzaValues(STANZA_CLASS, cls.c_str());
    // A class without a stanza is refused just like one that does not set the keyword.
    if (st != nullptr && st->getBool("allow_scale_across_jobs", false)) return 1;
    dprintfToBuf(message, 0, "Class %s does not allow jobs that require scale-across scheduling.\n", cls.c_str());
    return 0;
}

int RkStep::validWallClockLimit(string& message) {
    const char* fn = "int RkStep::validWallClockLimit(string&)";
    const string& cls = getStepVars().jobClass;
    // The shared pointer has to live as long as st, which points into the tree.
    std::shared_ptr<const ConfigTree> tree = QvConfigReader::tree();
    const ConfigStanza* st = tree != nullptr ? tree->stanza(STANZA_CLASS, cls.c_str()) : nullptr;
    // A class with no stanza of its own is measured against the "default" stanza; when that is
    // absent too, the step passes.
    if (st == nullptr && tree != nullptr) st = tree->stanza(STANZA_CLASS, "default");
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n", fn, cls.c_str());
        return 1;
    }
    int64_t classHard = -1, classSoft = -1;
    classLimits(*st, classHard, classSoft);
    const int64_t hard = getStepVars().wallClockLimit.hard, soft = getStepVars().wallClockLimit.soft;
    string hardText, softText, a, b;
    // A -1 on either side skips the comparison, and a limit equal to the class's passes: with a
    // class limit of 3600, a step asking 3600 is valid and one asking 7200 is not.
    if (hard != -1 && classHard >= 0 && hard > classHard)
        dprintfToBuf(hardText, 0,
                     "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class %s. ",
                     formatTimeLimit(a, hard).c_str(), id().c_str(), formatTimeLimit(b, classHard).c_str(), cls.c_str());
    if (soft != -1 && classSoft >= 0 && soft > classSoft)
        dprintfToBuf(softText, 0,
                     "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for class %s. ",
                     formatTimeLimit(a, soft).c_str(), id().c_str(), formatTimeLimit(b, classSoft).c_str(), cls.c_str());
    // Both limits are checked before returning, so one call can report both. On success message is
    // left as the caller passed it.
    if (hardText.length() == 0 && softText.length() == 0) return 1;
    message = hardText;
    message += softText;
    return 0;
}

void RkStep::applyClassDefaultResources() {
    std::shared_ptr<const ConfigTree> tree = QvConfigReader::tree();
    const ConfigStanza* st = tree != nullptr ? tree->stanza(STANZA_CLASS, getStepVars().jobClass.c_str()) : nullptr;
    if (st == nullptr) return;
    if (st->getList("default_resources").empty() && st->getList("default_node_resources").empty()) return;
    // The step model keeps no per-node or per-task resource requirements
    // yet, so there is nothing to add them to.
    dprintfx(D_FULLDEBUG, "%s: Class %s has default resources; the step keeps no resource requirements.\n",
             "void RkStep::applyClassDefaultResources()", getStepVars().jobClass.c_str());
}

void RkStep::updateOldestQVVersion() {
    const char* fn = "void RkStep::updateOldestQVVersion()";
    UiLink<QvMachine>* link = nullptr;
    bool first = true;
    for (QvMachine* m = getFirstMachine(link); m != nullptr; m = getNextMachine(link)) {
        const char* name = m->name().c_str();
        dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, name);
        dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, name);
        const int v = m->getLastKnownVersion();
        // The first machine overwrites the stored value even when its version is higher, so
        // nothing is left from an earlier set of machines. Versions 12, 10 and -1 store 12, then
        // 10, then -1; being the lowest, an unknown version wins and stays. With no machines the
        // old value is kept.
        if (first) {
            oldestQVVersion(v);
            dprintfx(D_TREES | D_FULLDEBUG,
                     "Initialize the Oldest QV version of Step %s to %d from the first machine (%s) assigned to Step.\n",
                     id().c_str(), v, name);
            if (v == -1) dprintfx(D_TREES | D_FULLDEBUG, "schedd does not know the machine (%s) protocol version.\n", name);
            first = false;
        } else if (v < oldestQVVersion()) {
            dprintfx(D_TREES | D_FULLDEBUG,
                     "The Oldest QV version of Step %s is %d and the QV verison on the machine (%s) assigned to Step "
                     "is %d.\n",
                     id().c_str(), oldestQVVersion(), name, v);
            oldestQVVersion(v);
            if (v == -1) dprintfx(D_TREES | D_FULLDEBUG, "schedd does not know the machine (%s) version.\n", name);
        }
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name);
    }
}

QvMCluster* RkStep::stepCluster(const string& name, ClusterCursor& c) {
    for (QvMCluster* m = firstStepCluster(c); m != nullptr; m = nextStepCluster(c))
        if (m->name() == name) return m;
    return nullptr;
}

int RkStep::encode(QvStream& s) {
    if (!Step::encode(s)) return 0;
    const RouteFlag_t route = s.routeFlag();
    if (route == SpoolRoute) {
        // A step without clusters writes nothing extra and still succeeds. Otherwise the attribute
        // number goes first, then the set, which decodeAttribute reads back into this step's own
        // set.
        if (!scaleAcross() || step_clusters == nullptr) return 1;
        int number = QV_VarStepClusters;
        if (!s.route(number)) return 0;
        return step_clusters->route(s);
    }
    if (route == CmAllJobsRoute || route == JobQueryRoute) return encodeClusterLists(s);
    return 1;
}

namespace {

int routeNumber(QvStream& s, QV_Specification spec) {
    dprintfx(D_ROUTE, "SDO encode var: %s(%d)\n", specification_name(spec), static_cast<int>(spec));
    int number = spec;
    return s.route(number);
}

int routeIntElement(QvStream& s, int v) {
    Element* e = Element::allocate_int(v);
    const int rc = e->route(s);
    // The result is saved first so that the element is released on failure as well.
    e->deallocate();
    return rc;
}

}  // namespace

int RkStep::encodeClusterLists(QvStream& s) {
    // Temporary lists over the step's own objects: one reference each, no
    // ownership, released when the lists go.
    ContextList<QvMCluster> clusters;
    ContextList<RkClusterAttribute> attributes;
    clusters.notOwner();
    attributes.notOwner();
    ContextList<QvMCluster>::cursor_t lc = nullptr;
    ContextList<RkClusterAttribute>::cursor_t ac = nullptr;
    ClusterCursor c = nullptr;
    for (QvMCluster* m = firstStepCluster(c); m != nullptr; m = nextStepCluster(c)) {
        RkClusterAttribute* a = clusterAttribute(c);
        // An entry lacking its attribute or job map is left out of both lists, which keeps them
        // equally long and in the same order, so position n in one matches position n in the
        // other.
        if (a == nullptr || a->clusterJobMap() == nullptr) continue;
        clusters.insert_last(m, lc);
        attributes.insert_last(a, ac);
    }
    // With no entry left not even an attribute number is routed, and the node and task counts
    // below are skipped too.
    if (clusters.size() == 0) return 1;
    if (!routeNumber(s, QV_VarStepScaleAcrossClusterList) || !clusters.route(s)) return 0;
    // The central manager's route gets the counts of assigned nodes and tasks after the cluster
    // list; the job query gets the attributes instead.
    if (s.routeFlag() == CmAllJobsRoute) {
        int nodesAssigned = 0;
        int tasksAssigned = 0;
        UiLink<Node>* nl = nullptr;
        for (Node* n = getFirstNode(nl); n != nullptr; n = getNextNode(nl)) {
            UiLink<QvMachine>* ml = nullptr;
            for (QvMachine* m = n->getFirstMachine(ml); m != nullptr; m = n->getNextMachine(ml)) {
                // Counts pairs of node and machine, so a machine listed under two nodes counts
                // twice. A node with two machines, each with a usage count of 1, and an initiator
                // count of 4 adds 2 nodes and 8 tasks.
                ++nodesAssigned;
                NodeMachineUsage* u = n->machineUsage(ml);
                if (u != nullptr) tasksAssigned += u->count() * n->initiatorCount(0);
            }
        }
        // A zero count is not sent at all, and tasks are sent only along with nodes.
        if (nodesAssigned > 0) {
            if (!routeNumber(s, QV_VarStepAssignedNodes) || !routeIntElement(s, nodesAssigned)) return 0;
            if (tasksAssigned > 0) {
                if (!routeNumber(s, QV_VarStepAssignedTasks) || !routeIntElement(s, tasksAssigned)) return 0;
            }
        }
        return 1;
    }
    if (!routeNumber(s, QV_VarStepScaleAcrossClusterAttributes)) return 0;
    return attributes.route(s);
}

namespace {

// What a scheduler may set on a step it dispatches: where and how it runs.
// Everything else (the command, the owner's limits, the flags) stays the
// schedd's own.
bool dispatchData(QV_Specification spec) {
    switch (spec) {
        case QV_VarStepNodes:
        case QV_VarStepMachineStatus:
        case QV_VarStepMachineUsages:
        case QV_VarStepTotalTaskInstances:
        case QV_VarStepDispatched:
        case QV_VarStepOldestQVVersion:
        case QV_VarStepSuspendedMachines:
        case QV_VarStepStartdEnforceWallClock:
        case QV_VarStepClusters:
            return true;
        default:
            return false;
    }
}

}  // namespace

int RkStep::decode(QV_Specification spec, QvStream& s) {
    // Only the top byte of the route word is compared, so the command in the low bytes does not
    // matter: 0x23000019 masks to 0x23000000. A refused attribute must still be read off the
    // stream, or the next read would begin in the middle of it.
    if ((s.routeFlag() & 0xFF000000) == CmToScheddRoute && !dispatchData(spec)) {
        // Read in its own form and thrown away.
        RkStep scratch;
        return scratch.decodeAttribute(spec, s);
    }
    return decodeAttribute(spec, s);
}

int RkStep::decodeAttribute(QV_Specification spec, QvStream& s) {
    if (spec != QV_VarStepClusters) return Step::decode(spec, s);
    // The set is made before reading so the data lands in the step's own object; a failed read
    // therefore still leaves a set behind. prepareStepClusters runs only after a successful read
    // from the spool.
    Element* target = &makeStepClusters();
    const int rc = Element::route_decode(s, target);
    if (rc && s.routeFlag() == SpoolRoute) prepareStepClusters();
    return rc;
}

int RkStep::pendingStatePeriod(int timeout) {
    int period;
    if (state() == STATE_MIGRATE_RUNNING) {
        period = 60;
    } else if (state() == STATE_RUNNING) {
        // Half the hard limit, but at least a minute: 7200 gives 3600, while an unlimited -1
        // halves to 0 and gives 60.
        const int64_t half = getStepVars().wallClockLimit.hard / 2;
        period = half > 60 ? static_cast<int>(half) : 60;
    } else {
        // Grows with the number of machines from a floor of 15 seconds: 100 machines work out at 6
        // and get 15, 500 get 30.
        const double p = machineCount() * 0.06;
        period = p > 15.0 ? static_cast<int>(p) : 15;
    }
    // Keeps the period at least ten seconds beyond the status timeout: 15 with a timeout of 20
    // becomes 30, while 15 with a timeout of 5 stays.
    if (period <= timeout + 9) period = timeout + 10;
    return period;
}

void RkStep::updateScheduler() {
    const char* fn = "void RkStep::updateScheduler()";
    dprintfx(D_FULLDEBUG, "%s: Sending update_step_event to resource manager for %s\n", fn, id().c_str());
    RkDaemon* d = dynamic_cast<RkDaemon*>(QvNetProcess::theQvNetProcess());
    if (d == nullptr) return;
    UpdateStepRmEvent* ev = new UpdateStepRmEvent();
    // The reference is taken before the event is handed to the queue and is not released here. In
    // a process that is not an RkDaemon no event is made.
    ev->get_ref(fn);
    ev->step(this);
    d->queueSchedulerEvent(ev);
}

void RkStep::resetDispatchUsages() {
    const char* fn = "void RkStep::resetDispatchUsages()";
    for (MachineUsage* mu : machineUsages()) {
        QvMachine* m = QvMachine::find_machine(mu->machineName().c_str());
        if (m == nullptr) continue;
        // back() needs a non-empty list; a machine without dispatch usages keeps the usage its
        // status already has.
        if (!mu->dispatchUsages().empty()) {
            Status* s = machineStatus(*m);
            if (s != nullptr) s->dispatchUsage(mu->dispatchUsages().back());
        }
        // Releases the reference that came with find_machine, so a path that leaves the loop body
        // after the lookup must pass here.
        m->rel_ref(fn);
    }
}

void RkStep::startMigrateTimer(ScheddStep* ss) {
    // ss matters only when the timer is created; later calls restart the existing timer and ignore
    // theirs. After destroyMigrateTimer the next start makes a new one.
    if (migrate_timer == nullptr) migrate_timer = new MigrateTimer(ss);
    migrate_timer->update_interval(MigrateTimer::PeriodMs);
}

void RkStep::cancelMigrateTimer() {
    if (migrate_timer != nullptr) migrate_timer->update_interval(0);
}

void RkStep::destroyMigrateTimer() {
    if (migrate_timer != nullptr) migrate_timer->destroy();
    migrate_timer = nullptr;
}

void RkStep::enablePendingStateTimer() {
    if (pending_state_timer == nullptr) {
        dprintfx(D_FULLDEBUG, "Instantiating pending state timer for %s.\n", id().c_str());
        pending_state_timer = new PendingStateTimer(id());
    }
    RkDaemon* d = dynamic_cast<RkDaemon*>(QvNetProcess::theQvNetProcess());
    // The period is worked out anew on each call, in seconds, and turned into milliseconds for the
    // timer: 15 becomes 15000. Without a daemon the timeout counts as 0.
    const int period = pendingStatePeriod(d != nullptr ? d->hierarchicalStatusTimeout() : 0);
    dprintfx(D_FULLDEBUG, "Enabling %d second pending state timer for %s.\n", period, id().c_str());
    pending_state_timer->update_interval(period * 1000, state());
}

void RkStep::disablePendingStateTimer() {
    if (pending_state_timer == nullptr) return;
    dprintfx(D_FULLDEBUG, "Disabling pending state timer for %s.\n", id().c_str());
    // A zero interval stops the timer but keeps the object, which the next enable uses again.
    pending_state_timer->update_interval(0, STATE_UNEXPANDED);
}

void RkStep::getStartdNodes(Vector<Vector<string>>& lists) {
    if (scaleAcross() && step_clusters != nullptr) {
        ClusterCursor c = nullptr;
        for (QvMCluster* cl = firstStepCluster(c); cl != nullptr; cl = nextStepCluster(c)) {
            RkClusterAttribute* attr = clusterAttribute(c);
            // A cluster without an attribute adds no list, while one whose machine set is empty
            // adds an empty list, so positions in lists need not match cluster positions. Lists
            // already there are kept.
            if (attr == nullptr) continue;
            Vector<string> names(0, 5);
            QvClusterAttribute::MachineSet& set = attr->machines();
            UiLink<QvMachine>* link = nullptr;
            for (QvMachine* m = set.next(link); m != nullptr; m = set.next(link)) names.insert(m->name());
            lists.insert(names);
        }
        return;
    }
    Vector<string> names(0, 5);
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = getFirstMachine(link); m != nullptr; m = getNextMachine(link)) names.insert(m->name());
    lists.insert(names);
}

FairShareHashtable* RkStep::getFairShareData(const char* label, int) {
    Job* j = job();
    Credential* cred = j != nullptr ? j->credential() : nullptr;
    if (cred == nullptr) return nullptr;
    const rusage64& u = stepUsage().usage();
    // User and system time are summed, with the microseconds added before the division: 2.6 s and
    // 1.7 s give 3 + 1300000 / 1000000 = 4.3.
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000000.0;
    string name(label != nullptr ? label : "");
    FairShareHashtable* t = new FairShareHashtable(name.c_str());
    const time_t now = time(nullptr);
    if (cred->userName().length() > 0)
        t->insert(FairShareData(cred->userName().c_str(), FairShareData::FAIRSHARE_USER, cpu, 0, now));
    // The step's own group wins over the credential's. The full time is charged to both user and
    // group, and an empty name adds no entry, so the table returned can be empty.
    const string& group = getStepVars().group.length() > 0 ? getStepVars().group : cred->groupName();
    if (group.length() > 0) t->insert(FairShareData(group.c_str(), FairShareData::FAIRSHARE_GROUP, cpu, 0, now));
    return t;
}
