/*
 * Collects the adapter entries of a step's tasks, one for each task id. Single additions and
 * merges alike go through addLocked(), which checks _task_ids before it appends to _entries, so
 * the first entry for a task wins. The entries, senders, total and flags are reached under _lock,
 * while the identity members are also used without it. A merge copies the other table's entries
 * before it locks its own table, so it doesn't hold both locks at once.
 */
#include "job/QvSwitchTable.h"

#include <string>
#include <utility>

#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr const char* TableLock = "Switch Table Lock";
}  // namespace

int QvSwitchTable::addLocked(QvSwitchTableEntry&& e) {
    // The caller holds _lock for writing. insert() looks up and adds in one step, and e is moved
    // from only after it succeeds, so the log line can still read it.
    if (!_task_ids.insert(e.task_id).second) {
        dprintfx(D_ALWAYS, "%s: task %d is already in network table %d(%d,%d) of step %s; the first entry stays.\n",
                 __PRETTY_FUNCTION__, e.task_id, static_cast<int>(networkId), contextId, tableId, jobStepId.data());
        return 0;
    }
    _entries.push_back(std::move(e));
    return 1;
}

int QvSwitchTable::addEntry(const QvSwitchTableEntry& e) {
    WRITE_LOCK(_lock, TableLock);
    int r = addLocked(QvSwitchTableEntry(e));
    RELEASE_LOCK(_lock, TableLock);
    return r;
}

int QvSwitchTable::setEntry(int index, const QvAdapterUsage& u) {
    QvSwitchTableEntry e;
    // The index is the task id itself, not a position in _entries. A second call for the same
    // index returns 0 and the first values stay.
    e.task_id = index;
    e.switch_node = u.switchNode();
    e.adapter_window = u.window().id;
    e.adapter_window_index = u.windowIndex();
    e.logical_id = u.logicalId();
    e.lmc = u.lmc();
    e.port_number = u.portNumber();
    e.preempted_resource = u.window().preempted ? 1 : 0;
    e.used_memory = u.usedMemory();
    e.device_driver = u.deviceDriverName();
    e.interface_address = u.interfaceAddress();
    return addEntry(e);
}

int QvSwitchTable::add(QvSwitchTable& t, string& sender, int* count) {
    // A table already has all its own task ids, so merging it with itself could only log
    // duplicates. *count is left untouched here.
    if (&t == this) return 0;
    // The copy is made under t's lock, which is released before this table's lock is taken. Two
    // threads merging two tables into each other therefore can't deadlock.
    std::vector<QvSwitchTableEntry> theirs = t.entries();
    int added = 0;
    WRITE_LOCK(_lock, TableLock);
    _entries.reserve(_entries.size() + theirs.size());
    for (QvSwitchTableEntry& e : theirs) added += addLocked(std::move(e));
    // A sender is recorded even when it added no entry, and once however often it merges: "a",
    // "b", "a" count as 2.
    if (!sender.empty()) _senders.insert(std::string(sender.data(), sender.length()));
    const int contributors = static_cast<int>(_senders.size());
    RELEASE_LOCK(_lock, TableLock);
    if (count != nullptr) *count = contributors;
    return added;
}

int QvSwitchTable::addTaskRange(QvSwitchTable& t, int& count) {
    if (&t == this) return 0;
    std::vector<QvSwitchTableEntry> theirs = t.entries();
    int added = 0;
    WRITE_LOCK(_lock, TableLock);
    _entries.reserve(_entries.size() + theirs.size());
    for (QvSwitchTableEntry& e : theirs) added += addLocked(std::move(e));
    // The total held, not the number added: a table with tasks 0 and 1 that merges tasks 1 and 2
    // returns 1 and sets count to 3.
    count = static_cast<int>(_task_ids.size());
    RELEASE_LOCK(_lock, TableLock);
    return added;
}

int QvSwitchTable::isSameTable(QvSwitchTable& t) {
    return networkId == t.networkId && contextId == t.contextId && tableId == t.tableId && jobStepId == t.jobStepId
               ? 1
               : 0;
}

void QvSwitchTable::display(int full) {
    string i;
    id(i);
    READ_LOCK(_lock, TableLock);
    dprintfx(D_DAEMON, "NTBL: %s %s network %llu step %s instance %d: %d of %d tasks, loaded %d, sent %d\n",
             type_name(), i.data(), static_cast<unsigned long long>(networkId), jobStepId.data(), instance,
             static_cast<int>(_entries.size()), _total_tasks, _loaded ? 1 : 0, _sent ? 1 : 0);
    if (full)
        for (const QvSwitchTableEntry& e : _entries)
            dprintfx(D_DAEMON, "NTBL:   task %d window %d index %d logical id %d node %d lmc %d port %d preempted %d\n",
                     e.task_id, e.adapter_window, e.adapter_window_index, e.logical_id, e.switch_node, e.lmc,
                     e.port_number, e.preempted_resource);
    RELEASE_LOCK(_lock, TableLock);
}

void QvSwitchTable::sizeFor(int tasks) {
    WRITE_LOCK(_lock, TableLock);
    // A negative number is taken as 0. The reserve calls only make room: entries already present
    // stay, and the table may grow past this total.
    _total_tasks = tasks < 0 ? 0 : tasks;
    _entries.reserve(static_cast<size_t>(_total_tasks));
    _task_ids.reserve(static_cast<size_t>(_total_tasks));
    RELEASE_LOCK(_lock, TableLock);
}

std::vector<QvSwitchTableEntry> QvSwitchTable::entries() {
    READ_LOCK(_lock, TableLock);
    // Callers get a copy, so they can walk it without the lock while other threads add entries.
    std::vector<QvSwitchTableEntry> out = _entries;
    RELEASE_LOCK(_lock, TableLock);
    return out;
}

int QvSwitchTable::contributors() {
    READ_LOCK(_lock, TableLock);
    int n = static_cast<int>(_senders.size());
    RELEASE_LOCK(_lock, TableLock);
    return n;
}

string& QvSwitchTable::id(string& out) const {
    out = "(";
    out += std::to_string(contextId).c_str();
    out += ",";
    out += std::to_string(tableId).c_str();
    out += ")";
    return out;
}

// Takes neither table's lock, so both must be free of concurrent identity changes. savedNwid is
// not among the members copied.
void QvSwitchTable::copyIdentity(QvSwitchTable& m) {
    networkId = m.networkId;
    contextId = m.contextId;
    tableId = m.tableId;
    isIPv4 = m.isIPv4;
    protocol = m.protocol;
    jobKey = m.jobKey;
    jobStepId = m.jobStepId;
    instance = m.instance;
    isUserSpace = m.isUserSpace;
    jobMode = m.jobMode;
    networkType = m.networkType;
    immediateSendBuffers = m.immediateSendBuffers;
    immediateSendBuffSpec = m.immediateSendBuffSpec;
    collectiveGroups = m.collectiveGroups;
    collectiveGrpsSpec = m.collectiveGrpsSpec;
}

// The value is taken into v so that the lock can be released before the return. member may be an
// expression, as tasksUpdated() shows, and is evaluated under the lock.
#define QV_TABLE_GET(type, name, member)  \
    type QvSwitchTable::name() {          \
        READ_LOCK(_lock, TableLock);      \
        type v = member;                  \
        RELEASE_LOCK(_lock, TableLock);   \
        return v;                         \
    }
#define QV_TABLE_SET(name, member)         \
    void QvSwitchTable::name(bool v) {     \
        WRITE_LOCK(_lock, TableLock);      \
        member = v;                        \
        RELEASE_LOCK(_lock, TableLock);    \
    }

// After sizeFor(4) and entries for tasks 0 and 1, totalTasks() gives 4 and tasksUpdated() gives 2.
QV_TABLE_GET(int, totalTasks, _total_tasks)
QV_TABLE_GET(int, tasksUpdated, static_cast<int>(_task_ids.size()))
QV_TABLE_GET(bool, isLoaded, _loaded)
QV_TABLE_GET(bool, isSent, _sent)
QV_TABLE_GET(bool, isKtbDataReady, _ktb_ready)
QV_TABLE_SET(isLoaded, _loaded)
QV_TABLE_SET(isSent, _sent)
QV_TABLE_SET(isKtbDataReady, _ktb_ready)

bool QvSwitchTable::testAndSetLoaded() {
    // Reading and setting share one write lock, so of several threads arriving at an unloaded
    // table just one gets false. Calling isLoaded() and then isLoaded(true) would let two of them
    // see false.
    WRITE_LOCK(_lock, TableLock);
    const bool was = _loaded;
    _loaded = true;
    RELEASE_LOCK(_lock, TableLock);
    return was;
}
