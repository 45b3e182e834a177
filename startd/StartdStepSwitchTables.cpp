// A step's network tables on this node's adapters: which adapters a table
// belongs to, the traversal that applies one operation to every table on
// every such adapter, the load of a complete table, the kind of a new table,
// the step's KTB adapter type and the wait for a window preemption state.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "config/QvAdapter.h"
#include "config/QvConfigReader.h"
#include "config/QvSwitchAdapter.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StepSwitchTableFunctor.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// A table's network type.
constexpr int SwitchNetwork = 0;
// The code tests for this value and the two below it; any other type, not just 0, is handled as a
// switch network.
constexpr int EthernetNetwork = 1;
constexpr int MultilinkNetwork = 2;
constexpr int DefaultNetwork = 3;

constexpr uint64_t D_ADAPTER_TYPE = 0x800000ULL;
constexpr const char* ManagedLock = "machine managed semaphore";

// The comparison is case-sensitive and looks at the prefix's length only: "eth0" matches "eth",
// while a name shorter than the prefix does not match.
bool prefixed(const string& name, const char* prefix) {
    return std::strncmp(name.data(), prefix, std::strlen(prefix)) == 0;
}

// The adapters of the machine's list, in order, that are not switch
// adapters and whose names begin with prefix.
std::vector<QvAdapter*> namedAdapters(StartdMachine* m, const char* prefix) {
    std::vector<QvAdapter*> out;
    // Without a machine the list is empty, so callers handle "no machine" and "no such adapter" in
    // the same way.
    if (m == nullptr) return out;
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c))
        if (!a->isKindOf(QV_SwitchAdapterType) && prefixed(a->adapterName(), prefix)) out.push_back(a);
    return out;
}

QvAdapter* adapterByIfname(StartdMachine* m, const string& ifname) {
    if (m == nullptr) return nullptr;
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c))
        if (a->interfaceName() == ifname) return a;
    return nullptr;
}

// The machine's switch adapters in list order, an aggregate's members in
// its place.
std::vector<QvSwitchAdapter*> switchAdapters(StartdMachine* m) {
    std::vector<QvSwitchAdapter*> out;
    if (m == nullptr) return out;
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c)) {
        if (a->isKindOf(QV_SwitchAdapterType)) {
            // The static_cast relies on the isKindOf test just before it; keep the two together.
            out.push_back(static_cast<QvSwitchAdapter*>(a));
        } else if (a->isKindOf(QV_AggregateAdapterType)) {
            QvAdapterList& l = static_cast<QvAggregateAdapter*>(a)->managedAdapters();
            QvAdapterList::cursor_t mc = nullptr;
            // Members that are not switch adapters are dropped, and an aggregate inside an
            // aggregate is not opened.
            for (QvAdapter* x = l.next(mc); x != nullptr; x = l.next(mc))
                if (x->isKindOf(QV_SwitchAdapterType)) out.push_back(static_cast<QvSwitchAdapter*>(x));
        }
    }
    return out;
}

// The switch adapters on the table's network whose logical id the table
// names.
std::vector<QvSwitchAdapter*> tableSwitchAdapters(StartdMachine* m, QvSwitchTable* t) {
    // The result follows the machine's adapter order, not the order of the entries.
    // loadSwitchTable depends on this when it takes the front element.
    std::vector<QvSwitchAdapter*> out;
    const std::vector<QvSwitchTableEntry> entries = t->entries();
    for (QvSwitchAdapter* a : switchAdapters(m)) {
        if (static_cast<uint64_t>(a->networkId()) != t->networkId) continue;
        for (const QvSwitchTableEntry& e : entries)
            if (e.logical_id == a->logicalId()) {
                // The break after this keeps an adapter from being listed once per task. With
                // entries naming logical ids 5, 2, 2 and adapters 2, 5, 7 on the network, the
                // result is 2, 5.
                out.push_back(a);
                break;
            }
    }
    return out;
}

void noAdapterOfMachine(StartdMachine* m) {
    dprintfx(D_ALWAYS, "No adapter was found on this machine having the interface name %s.\n",
             m != nullptr ? m->name().data() : "");
}

// The managed semaphore for reading while adapters are read or asked
// outside a traversal (their values change under it for writing).
class ManagedRead {
public:
    // The machine pointer is kept so that the destructor releases the semaphore of the same
    // machine; with no local machine neither side does anything.
    ManagedRead() : m_(StartdMachine::local()) {
        if (m_ != nullptr) READ_LOCK(m_->managed_resource_lock, ManagedLock);
    }
    ~ManagedRead() {
        if (m_ != nullptr) RELEASE_LOCK(m_->managed_resource_lock, ManagedLock);
    }
    // A copy would release the semaphore a second time when destroyed.
    ManagedRead(const ManagedRead&) = delete;
    ManagedRead& operator=(const ManagedRead&) = delete;

private:
    StartdMachine* m_;
};

void defaultSleep(long usec) { ::usleep(static_cast<useconds_t>(usec)); }
// The value is in seconds, while the sleep above takes microseconds; queryPreemptState converts
// before it compares them.
int defaultPreemptTimeout() { return QvConfigReader::getInt("CLIENT_TIMEOUT", 60); }

}  // namespace

// queryPreemptState sleeps and reads its time limit through these two pointers, so a replacement
// must keep the units: microseconds here, seconds for the timeout.
void (*StartdStep::preemptStateSleep)(long) = defaultSleep;
int (*StartdStep::preemptStateTimeout)() = defaultPreemptTimeout;

// Returns the adapter on which the functor returned 0, which also ends the walk for the remaining
// adapters and tables, or null when nothing stopped it. A functor that has to reach every table
// must therefore return nonzero even after a failure on one adapter.
QvAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor& f) {
    static const char* op = "QvAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor&)";
    StartdMachine* m = StartdMachine::local();
    for (int i = 0; i < switchTableCount(); ++i) {
        QvSwitchTable* t = _local_network_tables.getSwitchTable(i);
        // A null table ends the walk even if the count asks for more, since the count and the list
        // are kept separately.
        if (t == nullptr) break;
        std::vector<QvAdapter*> adapters;
        const bool switched = t->networkType != EthernetNetwork && t->networkType != MultilinkNetwork &&
                              t->networkType != DefaultNetwork;
        if (t->networkType == EthernetNetwork) {
            adapters = namedAdapters(m, "eth");
        } else if (t->networkType == MultilinkNetwork) {
            adapters = namedAdapters(m, "ml");
        } else if (t->networkType == DefaultNetwork) {
            // A table of the default type belongs to the adapter whose interface name equals the
            // machine's name.
            QvAdapter* a = m != nullptr ? adapterByIfname(m, m->name()) : nullptr;
            if (a == nullptr) {
                noAdapterOfMachine(m);
                // A missing default adapter costs only this table; the walk goes on with the next
                // one. Ethernet and multilink tables without an adapter are passed over with no
                // message.
                continue;
            }
            adapters.push_back(a);
        }
        if (switched && m != nullptr) {
            // Taken before the lookup, because matching reads the adapters' network and logical
            // ids, and held through the functor calls so that the matched adapters can be changed.
            // For the other three network types the functor runs without this lock being taken
            // here.
            WRITE_LOCK(m->managed_resource_lock, ManagedLock);
            for (QvSwitchAdapter* a : tableSwitchAdapters(m, t)) adapters.push_back(a);
        }
        QvAdapter* stopped_at = nullptr;
        for (QvAdapter* a : adapters) {
            dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", op, t->jobStepId.data(), f._name.data(),
                     a->adapterName().data());
            if (f(a, this, t) == 0) {
                // The adapter is remembered instead of returned at once, so that the semaphore is
                // released on this path too.
                stopped_at = a;
                break;
            }
        }
        if (switched && m != nullptr) RELEASE_LOCK(m->managed_resource_lock, ManagedLock);
        if (stopped_at != nullptr) return stopped_at;
    }
    return nullptr;
}

namespace {

// Steps 4 to 6 of a load on one adapter: 0 loaded, 10 refused.
int loadOn(StartdStep* step, QvAdapter* a, QvSwitchTable* table, string& loadmsg, const char* op) {
    string name = op;
    name += ": Load Switch Table";
    LoadSWT load(name);
    dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", op, table->jobStepId.data(), load._name.data(),
             a->adapterName().data());
    // The call's return value is not used; the outcome is read from the functor's _status and
    // _msg.
    load(a, step, table);
    if (load._status != 0) {
        dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", step->id().data(),
                 load._msg.data());
        loadmsg = load._msg;
        return 10;
    }
    // Reached only after a successful load, so a refused table is marked neither in itself nor in
    // the step's list.
    table->isLoaded(true);
    step->localNetworkTables().markLoaded(table);
    return 0;
}

}  // namespace

// Returns 0 when the table was loaded or this node has no adapter to load it on, and 10 with the
// reason in loadmsg when it was refused. The node's own copy of the table, not the one passed in,
// decides the network type and supplies the buffer and group settings.
int StartdStep::loadSwitchTable(QvSwitchTable* table, string& loadmsg) {
    static const char* op = "int StartdStep::loadSwitchTable(QvSwitchTable*, string&)";
    dprintfx(D_COMMAND, "%s: Entered\n", op);
    auto done = [&](int rc) {
        dprintfx(D_COMMAND, "%s: Exiting\n", op);
        return rc;
    };
    // The caller holds the list's write lock: the tables are read as they are.
    QvSwitchTable* local = _local_network_tables.findTable(table);
    if (local == nullptr) {
        // Nothing says what such a table loads into: it is not loaded.
        string id;
        // The null test lets the message be built without an id when there is no table to name.
        if (table != nullptr) table->id(id);
        loadmsg = "The network table ";
        loadmsg += id;
        loadmsg += " matches no network table of this node for step ";
        loadmsg += StartdStep::id();
        loadmsg += ".";
        dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", StartdStep::id().data(),
                 loadmsg.data());
        return done(10);
    }
    if (local->networkType == EthernetNetwork) return done(loadEnSwitchTable(table, loadmsg));
    if (local->networkType == MultilinkNetwork) return done(loadMLSwitchTable(table, loadmsg));
    if (local->networkType == DefaultNetwork) return done(loadDefSwitchTable(table, loadmsg));

    // These four settings must be in the table before loadOn hands it to the adapter; whatever the
    // caller had put there is overwritten.
    table->immediateSendBuffers = local->immediateSendBuffers;
    table->immediateSendBuffSpec = local->immediateSendBuffSpec;
    table->collectiveGroups = local->collectiveGroups;
    table->collectiveGrpsSpec = local->collectiveGrpsSpec;
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return done(0);
    // Held from the lookup until the load is over, so the values the adapter was matched by cannot
    // change in between.
    READ_LOCK(m->managed_resource_lock, ManagedLock);
    int rc = 0;
    const std::vector<QvSwitchAdapter*> adapters = tableSwitchAdapters(m, table);
    if (!adapters.empty()) {
        // One adapter is loaded, the first match in machine order, whereas traverseSwitchTables
        // visits every match.
        QvSwitchAdapter* a = adapters.front();
        // Only the first four characters count, in either case, so "MLX4_0" matches too. The saved
        // id has to be in the table before the load below.
        if (strncasecmp(a->deviceDriverName().data(), "mlx4", 4) == 0) {
            table->savedNwid = static_cast<uint64_t>(a->savedNwid());
            dprintfx(D_FULLDEBUG, "%s %s on adapter %s: nwid = %llu, saved nwid = %llu.\n", op,
                     table->jobStepId.data(), a->adapterName().data(),
                     static_cast<unsigned long long>(table->networkId),
                     static_cast<unsigned long long>(table->savedNwid));
        }
        rc = loadOn(this, a, table, loadmsg, op);
    }
    RELEASE_LOCK(m->managed_resource_lock, ManagedLock);
    return done(rc);
}

int StartdStep::loadEnSwitchTable(QvSwitchTable* table, string& loadmsg) {
    static const char* op = "int StartdStep::loadEnSwitchTable(QvSwitchTable*, string&)";
    const std::vector<QvAdapter*> a = namedAdapters(StartdMachine::local(), "eth");
    // No matching adapter counts as success: 0 is returned and loadmsg is left alone.
    return a.empty() ? 0 : loadOn(this, a.front(), table, loadmsg, op);
}

int StartdStep::loadMLSwitchTable(QvSwitchTable* table, string& loadmsg) {
    static const char* op = "int StartdStep::loadMLSwitchTable(QvSwitchTable*, string&)";
    const std::vector<QvAdapter*> a = namedAdapters(StartdMachine::local(), "ml");
    return a.empty() ? 0 : loadOn(this, a.front(), table, loadmsg, op);
}

int StartdStep::loadDefSwitchTable(QvSwitchTable* table, string& loadmsg) {
    static const char* op = "int StartdStep::loadDefSwitchTable(QvSwitchTable*, string&)";
    StartdMachine* m = StartdMachine::local();
    QvAdapter* a = m != nullptr ? adapterByIfname(m, m->name()) : nullptr;
    if (a == nullptr) {
        noAdapterOfMachine(m);
        // As for the other two types, a missing adapter is not a refusal; here it is logged as
        // well.
        return 0;
    }
    return loadOn(this, a, table, loadmsg, op);
}

QvSwitchTable* StartdStep::createNewSwitchTable(int total_tasks, uint64_t nwid, bool isUS) {
    static const char* op = "QvSwitchTable* StartdStep::createNewSwitchTable(int, uint64_t, Boolean)";
    dprintfx(D_DAEMON, "Enter %s: total_size = %d, isUS = %d, network_id = %llu\n", op, total_tasks, isUS ? 1 : 0,
             static_cast<unsigned long long>(nwid));
    QvSwitchTable* t = nullptr;
    if (getOldestQVVersion() <= 219) {
        t = new QvSwitchTable;
    } else {
        const int type = getAdapterType(nwid);
        // With an adapter of type 1 or 32, isUS chooses between that adapter's own kind and the IP
        // kind. For any other type, including the -1 of a network without a switch adapter here,
        // the table is of the IP kind even when isUS is set.
        if (type == 1) t = isUS ? QvSwitchTableHFI::allocHFISwitchTable() : QvSwitchTableIP::allocIPSwitchTable();
        else if (type == 32) t = isUS ? QvSwitchTableIB::allocIBSwitchTable() : QvSwitchTableIP::allocIPSwitchTable();
        else t = new QvSwitchTableIP;
        // A null from the alloc calls is passed on to the caller; restoreLocalNetworkTables tests
        // for it and stops. The plain table above is not sized.
        if (t != nullptr) t->sizeFor(total_tasks);
    }
    dprintfx(D_DAEMON, "Leave : %s (%p)\n", op, static_cast<void*>(t));
    return t;
}

// The first switch adapter on the network decides, and -1 means there is none. The semaphore is
// not taken here.
int StartdStep::getAdapterType(uint64_t nwid) {
    for (QvSwitchAdapter* a : switchAdapters(StartdMachine::local()))
        if (static_cast<uint64_t>(a->networkId()) == nwid) return a->ktbAdapterType();
    return -1;
}

// The type is looked up once and kept; -1 stands for "not known yet", so a search that finds
// nothing is repeated on the next call. The search also sets step_adapter, which localTableAct
// needs.
int StartdStep::adapterType() {
    static const char* op = "int StartdStep::adapterType()";
    if (_adapter_type == -1) {
        dprintfx(D_ADAPTER_TYPE, "%s: Determining _adapter_type.\n", op);
        ManagedRead hold;
        StartdMachine* m = StartdMachine::local();
        for (int i = 0;; ++i) {
            QvSwitchTable* t = _local_network_tables.getSwitchTable(i);
            if (t == nullptr) break;
            for (QvSwitchAdapter* a : tableSwitchAdapters(m, t)) {
                // There is no break, so the last matching adapter of the last matching table wins.
                // Type and adapter are set together and describe the same adapter.
                _adapter_type = a->ktbAdapterType();
                step_adapter = a;
            }
        }
    }
    dprintfx(D_ADAPTER_TYPE, "%s: Returning _adapter_type = %d.\n", op, _adapter_type);
    return _adapter_type;
}

// Polls the adapter until the window reaches the state that request_type waits for. Returns 0 when
// it is reached or there is nothing to wait for, -1 for a missing adapter or a failure state, and
// -2 when the time is up.
int StartdStep::queryPreemptState(QvSwitchAdapter* adapter, QvSwitchTable* swt, int request_type) {
    if (swt == nullptr || !swt->isUserSpace) return 0;
    if (adapter == nullptr) return -1;
    // Computed in 64 bits: a timeout of 2148 seconds or more would overflow a 32-bit count of
    // microseconds.
    const long long limit = static_cast<long long>(preemptStateTimeout()) * 1000000LL;
    static const long waits[] = {500000, 1000000, 2000000, 4000000, 8000000};
    long long waited = 0;
    for (int n = 0;; ++n) {
        int state;
        {
            // The semaphore is held for the query alone and released before the sleep, so that
            // writers are not kept out for the whole wait.
            ManagedRead hold;
            state = adapter->actSwitchTable(*swt, CSS_CHECKFORDISABLE);
        }
        // Request 7 waits for state 0 or 1, request 6 for state 3. Any other request matches
        // nothing and ends with -1 or -2.
        if (((state == 0 || state == 1) && request_type == 7) || (state == 3 && request_type == 6)) return 0;
        if (state == 4 || state == 6) return -1;
        const long w = waits[n < 4 ? n : 4];
        preemptStateSleep(w);
        waited += w;
        // Only the sleeps are counted, not the time spent in queries. With 60 seconds the sleeps
        // are 0.5, 1, 2, 4 and then 8 each; the total is 55.5 after ten and 63.5 after eleven,
        // which gives -2. A limit of 0 still allows one query and one sleep.
        if (waited > limit) return -2;
    }
}

int StartdStep::localTableAct(int act, int preempt_state) {
    QvSwitchTable* t = _local_network_tables.getSwitchTable(0);
    // Called for its side effect of setting step_adapter; the returned type is not needed.
    adapterType();
    if (t == nullptr || step_adapter == nullptr) {
        dprintfx(D_ALWAYS, "%s: step %s has no local network table on a switch adapter to act on.\n",
                 __PRETTY_FUNCTION__, id().data());
        // A step without a table has nothing to act on and succeeds; a table without a switch
        // adapter is an error.
        return t == nullptr ? 0 : -1;
    }
    int rc;
    {
        // The inner block ends the hold before queryPreemptState, which takes the semaphore itself
        // and sleeps between its queries.
        ManagedRead hold;
        rc = step_adapter->actSwitchTable(*t, static_cast<CSS_ACTION>(act));
    }
    // A failed action is returned unchanged, without waiting for a state.
    if (rc != 0) return rc;
    return queryPreemptState(step_adapter, t, preempt_state);
}

void StartdStep::unloadSwitchTables() {
    static const char* op = "void StartdStep::unloadSwitchTables()";
    if (switchTableCount() <= 0) return;
    dprintfx(D_COMMAND | D_DAEMON, "%s: Unloading network tables for step %s.\n", op, id().data());
    string name = op;
    name += ": Unload Switch Table";
    UnloadSWT unload(name);
    traverseSwitchTables(unload);
}

void StartdStep::releaseAdapterResources() {
    static const char* op = "void StartdStep::releaseAdapterResources()";
    if (switchTableCount() <= 0) return;
    dprintfx(D_COMMAND | D_DAEMON, "%s: Freeing adapter resources for step %s.\n", op, id().data());
    string name = op;
    name += " StartdStep";
    FreeSWT free_resources(name);
    traverseSwitchTables(free_resources);
}

void StartdStep::dismantleNetworkTables() {
    // The order matters: both traversals find their tables through the local list, so clearing it
    // first would leave loaded tables and held adapter resources behind.
    unloadSwitchTables();
    releaseAdapterResources();
    clearNetworkTableList(false);
}

void StartdStep::clearNetworkTableList(int migration) {
    static const char* op = "void StartdStep::clearNetworkTableList(Boolean)";
    dprintfx(D_COMMAND | D_DAEMON, "%s: clearing network table lists for step %s.\n", op, id().data());
    _children_partial_network_tables.clearNetworkTableList();
    _network_tables.clearNetworkTableList();
    // A migration keeps the local tables, though the count below still goes to 0.
    if (migration == 0) _local_network_tables.clearNetworkTableList();
    _switch_table_count = 0;
    for (QvSwitchTableList* l : _child_save_tables)
        if (l != nullptr) l->clearNetworkTableList();
}

int StartdStep::countNTBLs() {
    int n = 0;
    for (QvNetworkUsage* u : networkUsages()) {
        if (u == nullptr) continue;
        if (u->networkId() != 0) n += u->instances();
        else n += u->instances() * numberOfNetworks();
    }
    return n;
}

void StartdStep::displaySwitchTables() { _local_network_tables.displaySwitchTables(); }
