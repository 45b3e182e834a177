// A step's network tables on its own node: the local tables built from the
// step's network usages, their completion from this node's contribution,
// the load of each complete table and the READY held until the last load.
#include <algorithm>
#include <cstring>
#include <vector>

#include "config/QvAdapter.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "fwork/HostResolver.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// Builds a step's network tables on this node, feeds them into the exchange with the other nodes
// and loads each one once it is complete. buildLocalNetworks creates the tables, has the network
// manager fill in this node's part, saves them and requests the start. processLocalNetworkTables
// hands those tables to the exchange as if this node were one of its own children, and
// buildNetworkTables merges what comes back until the task entries reach networkTotalTasks. The
// load that leaves no table unloaded lets the READY status go out. The machine's resource lock
// covers the build, and the local table list's lock covers the loads.
const char* usageText(QvNetworkUsage* u, std::string& out) {
    out = "network id ";
    out += std::to_string(u->networkId());
    out += ", protocol ";
    out += u->protocols().data();
    out += ", subsystem ";
    out += u->subsystem() == QvNetworkUsage::US ? "US" : "IP";
    out += ", instances ";
    out += std::to_string(u->instances());
    out += ", context id ";
    out += std::to_string(u->contextId());
    out += ", network type ";
    out += std::to_string(u->networkType());
    return out.c_str();
}

// The local machine's aggregate adapters' networks, smallest first (equal
// ids in list order).
std::vector<uint64_t> aggregateNetworks(StartdMachine* m) {
    std::vector<std::pair<uint64_t, int>> found;
    if (m == nullptr) return {};
    QvAdapterList::cursor_t c = nullptr;
    int order = 0;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c))
        if (a->isKindOf(QV_AggregateAdapterType))
            found.emplace_back(static_cast<uint64_t>(static_cast<QvAggregateAdapter*>(a)->networkId()), order++);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<uint64_t> out;
    for (const auto& f : found) out.push_back(f.first);
    return out;
}

}  // namespace

// The number of task entries a table must hold to be complete; the build sizes tables with it and
// the merge compares against it, so both must get the same value. A step that is not interactive
// counts one instance less. With 9 instances and 2 endpoints per task, an interactive step gives 9
// * 2 = 18 and another gives 8 * 2 = 16.
int StartdStep::networkTotalTasks() {
    const bool interactive = job() != nullptr && job()->stepType() == Job::INTERACTIVE;
    // The step's task instances on all its nodes: the node's own step holds
    // only this node's, which is its count of tasks when nothing tells more.
    const int count = totalTaskInstances() > 0 ? totalTaskInstances() : _taskcount;
    const int tasks = interactive ? count : count - 1;
    return tasks * endpointsPerTask();
}

// The result is 0 when there is no daemon object; buildLocalNetworks does not look at it.
int StartdStep::startJobRequest() {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->Starters.start_job_request(this) : 0;
}

// Runs in a fixed order: build and fill the tables under the resource lock, release it, then
// reject the step or save the tables and ask for the start. A step without network usages skips
// all of that and goes directly to the start request.
void StartdStep::buildLocalNetworks() {
    static const char* fn = "void StartdStep::buildLocalNetworks()";
    // The next free table number for each context id, local to this call, so a new build numbers
    // from 0 again.
    std::vector<int> table_counters(MaxContextIds, 0);
    const std::vector<QvNetworkUsage*> usages = networkUsages();
    dprintfx(D_DAEMON, "%s: The Network Usages received is %d.\n", fn, static_cast<int>(usages.size()));
    if (usages.empty()) {
        dprintfx(D_DAEMON, "NTBL:%s: No Network Usages are specified .\n", id().data());
        startJobRequest();
        return;
    }
    const int total_tasks = networkTotalTasks();
    // With no cluster configuration the tables are marked IPv4.
    const bool ipv4 =
        QvConfig::this_cluster == nullptr || QvConfig::this_cluster->internalDaemonSocketFamily() == AfInet;
    StartdMachine* local = StartdMachine::local();
    // Held from the walk over the adapters to the end of the allocation, so that both see the same
    // resources. Failures below set the flag and break instead of returning, because the release
    // after the loop must still be reached.
    if (local != nullptr) WRITE_LOCK(local->managed_resource_lock, fn);
    bool failed = false;

    // One table per protocol instance of the usage on its current network,
    // each inserted into the local list, then filled from this node.
    auto buildOn = [&](QvNetworkUsage* u) {
        const bool us = u->subsystem() == QvNetworkUsage::US;
        // Only the tables of this call, so the fill step does not touch those built earlier for
        // another usage or network.
        std::vector<QvSwitchTable*> fresh;
        for (int i = 0; i < u->instances() && !failed; ++i) {
            QvSwitchTable* t = createNewSwitchTable(total_tasks, u->networkId(), us);
            if (t == nullptr) {
                failed = true;
                break;
            }
            // This function's own reference keeps the table alive until the fill is over; it is
            // given back at the end of the lambda, also when the fill fails.
            t->get_ref(fn);
            t->networkId = u->networkId();
            t->contextId = u->contextId();
            // Numbers run on across instances, networks and usages of the same context. A usage of
            // context 3 with 2 instances on two networks gets 0 and 1 on the first, then 2 and 3
            // on the second; a usage of context 5 starts at 0. The index relies on the range check
            // made in the loop below before this lambda is called.
            t->tableId = table_counters[static_cast<size_t>(u->contextId())]++;
            t->isIPv4 = ipv4;
            t->jobStepId = id();
            t->jobKey = jobKey();
            t->protocol = u->protocols();
            t->instance = i;
            t->isUserSpace = us;
            t->networkType = u->networkType();
            t->jobMode = us ? QvNetworkUsage::US : QvNetworkUsage::IP;
            t->immediateSendBuffers = u->immediateSendBuffers();
            t->immediateSendBuffSpec = u->immediateSendBuffersSpec() != QvNetworkUsage::BUFF_NOT_SPEC;
            t->collectiveGroups = u->collectiveGroups();
            t->collectiveGrpsSpec = u->collectiveGroupsSpec() != QvNetworkUsage::GRPS_NOT_SPEC;
            t->isLoaded(false);
            if (_local_network_tables.insertNetworkTable(t)) {
                fresh.push_back(t);
            } else {
                dprintfx(D_ALWAYS, "%s: Error while inserting QvSwitchTable to local Tables.\n", fn);
                t->rel_ref(fn);
            }
        }
        // After a failed creation the fill is skipped, but the references are still released.
        if (!failed && !buildLocalPartialNetworkTables(u, fresh)) failed = true;
        for (QvSwitchTable* t : fresh) t->rel_ref(fn);
    };

    for (QvNetworkUsage* u : usages) {
        if (failed) break;
        std::string text;
        dprintfx(D_DAEMON, "NTBL:%s: The Network Usage is %s \n", id().data(), usageText(u, text));
        // The counters number each context's tables: an id they do not
        // cover cannot be numbered.
        if (u->contextId() < 0 || u->contextId() >= MaxContextIds) {
            dprintfx(D_ALWAYS, "NTBL:%s: The context id %d of a network usage is outside 0 to %d.\n", id().data(),
                     u->contextId(), MaxContextIds - 1);
            failed = true;
            break;
        }
        // The id as requested is kept, because the loop below overwrites the usage's network id
        // with that of the network being built.
        u->savedNetworkId(u->networkId());
        if (u->networkId() == 0) {
            // Id 0 means the usage is not tied to one network, so it is built once for each
            // aggregate adapter's network. Ids are not made unique: adapters on 7, 3 and 7 give
            // the rounds 3, 7, 7. Without aggregate adapters no table comes from this usage, and
            // that alone is not a failure.
            for (uint64_t nwid : aggregateNetworks(local)) {
                if (failed) break;
                // Set before the build, since both the table creation and the fill work from the
                // usage's current id.
                u->setNetworkId(nwid);
                buildOn(u);
            }
        } else {
            buildOn(u);
        }
    }
    _switch_table_count = _local_network_tables.size();
    clearPreemptedResources();
    // Released before the step is rejected, saved or started, so none of those run with the
    // machine's resources locked.
    if (local != nullptr) RELEASE_LOCK(local->managed_resource_lock, fn);

    if (failed) {
        rejectJob(27, string(""));
        return;
    }
    // A step whose tables could not be saved was rejected by the save: it
    // is not started.
    tables_save_rejected_ = false;
    // A return of 0 alone does not stop the start; the flag must also have been raised during this
    // save, which is why it is cleared just before.
    if (saveLocalNetworkTables() == 0 && tables_save_rejected_) return;
    startJobRequest();
    dprintfx(D_DAEMON, "NTBL:%s: The local Network Tables are builted and Job is Started.\n", id().data());
}

// Entry point that takes the step as an untyped pointer. The caller must already hold a reference
// on the step for it, which is released here once the tables are processed.
void StartdStep::startProcessLocalNetworkTables(void* arg) {
    static const char* fn = "static void StartdStep::startProcessLocalNetworkTables(void*)";
    auto* s = static_cast<StartdStep*>(arg);
    s->processLocalNetworkTables();
    StartdStep::relRef(s, fn, __LINE__);
}

void StartdStep::processLocalNetworkTables() {
    dprintfx(D_DAEMON, "NTBL:%s : The local Network tables would be processed.\n", id().data());
    string me = localNodeName();
    // The size is read again on each pass, and a null entry ends the walk early.
    for (int i = 0; i < _local_network_tables.size(); ++i) {
        QvSwitchTable* t = _local_network_tables.getSwitchTable(i);
        if (t == nullptr) break;
        t->get_ref(__PRETTY_FUNCTION__);
        // Passing this node's own name means no child entry matches the sender, so the table is
        // forwarded to or kept for the children and counted as this node's contribution to the
        // subtree.
        receivedNetworkTableFromChild(me, t);
        t->rel_ref(__PRETTY_FUNCTION__);
    }
}

// Merges a partial table into the final one and, when that makes it complete, loads it. A null
// from the merge means there is nothing to go on with; otherwise the returned table carries a
// reference that each later exit has to release.
void StartdStep::buildNetworkTables(QvSwitchTable* stable) {
    static const char* fn = "void StartdStep::buildNetworkTables(QvSwitchTable*)";
    dprintfx(D_ALWAYS, "%s: Entered\n", fn);
    const int total_tasks = networkTotalTasks();
    int count = 0;
    QvSwitchTable* complete = _network_tables.addNetworkTable(stable, total_tasks, count);
    if (complete == nullptr) {
        dprintfx(D_ALWAYS, "%s: Exiting\n", fn);
        return;
    }
    // The task entries the complete table holds now.
    count = complete->tasksUpdated();
    string tid;
    complete->id(tid);
    dprintfx(D_DAEMON, "%s : %s : The builted network Table %s size %d, and Total tasks are %d.\n", fn, id().data(),
             tid.data(), count, total_tasks);
    complete->display(0);
    if (count == total_tasks) {
        string msg;
        // The loaded test, the load and the check for remaining tables form one step under this
        // lock. Apart, two threads could both load the same table, or both find everything loaded
        // and report READY twice.
        _local_network_tables.writeLock();
        // Merges on other threads may find the table complete too (one that
        // adds nothing new): it is loaded once.
        if (complete->isLoaded()) {
            _local_network_tables.unlock();
            dprintfx(D_DAEMON, "%s: The network Table %s of step %s is already loaded.\n", fn, tid.data(),
                     id().data());
            complete->rel_ref(fn);
            dprintfx(D_ALWAYS, "%s: Exiting\n", fn);
            return;
        }
        const int rc = loadSwitchTable(complete, msg);
        const bool all = _local_network_tables.allTablesLoaded();
        _local_network_tables.unlock();
        // Rejection and status handling come after the unlock, working from the result and message
        // saved while it was held.
        if (rc != 0) {
            dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", id().data(), msg.data());
            rejectJob(rc, msg);
        } else if (all) {
            dprintfx(D_DAEMON, "%s: All network tables are loaded for step %s.\n", fn, id().data());
            _switch_table_count = _local_network_tables.size();
            int migrated = 0;
            // The migration mark is consumed here, so only the load that finishes the migration
            // passes 1 on to the status handling.
            if (_migrating == 1) {
                _migrating = 0;
                dprintfx(D_CKPT, "%s: Task migration for step %s is completed\n", fn, id().data());
                migrated = 1;
            }
            statusLock(fn);
            processReadyStatus(migrated);
            statusUnLock(fn);
        } else {
            dprintfx(D_ALWAYS, "%s: All network tables are NOT loaded for step %s.\n", fn, id().data());
        }
    }
    complete->rel_ref(fn);
    dprintfx(D_ALWAYS, "%s: Exiting\n", fn);
}

// ---- filled in elsewhere (the table allocation)

bool StartdStep::buildLocalPartialNetworkTables(QvNetworkUsage* usage, std::vector<QvSwitchTable*>& tables) {
    // Returning false makes buildLocalNetworks reject the step, so without a daemon object a step
    // with tables to fill does not start.
    Startd* d = Startd::theStartd;
    if (d == nullptr) {
        dprintfx(D_ALWAYS, "NTBL:%s: No adapter windows can be allocated on this node.\n", id().data());
        return false;
    }
    // Called with the machine's resource lock already held by buildLocalNetworks when there is a
    // local machine.
    return d->network_manager.buildLocalPartialNetworkTables(this, usage, tables);
}

void StartdStep::clearPreemptedResources() {
    if (Startd* d = Startd::theStartd) d->network_manager.clearPreemptedResources();
}
