#include "startd/QvSwitchTableList.h"

#include <cstring>

#include "fwork/Machine.h"
#include "job/QvSwitchTable.h"
#include "startd/NetworkTableOutboundTransaction.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

QvSwitchTableList::QvSwitchTableList(QvSwitchTableList& source) {
    READ_LOCK(source._table_list_lock, __PRETTY_FUNCTION__);
    const size_t n = source._network_tables.size();
    _is_child_ready = source._is_child_ready;
    RELEASE_LOCK(source._table_list_lock, __PRETTY_FUNCTION__);
    for (size_t i = 0; i < n; ++i) {
        READ_LOCK(source._table_list_lock, __PRETTY_FUNCTION__);
        QvSwitchTable* t = i < source._network_tables.size() ? source._network_tables[i] : nullptr;
        if (t != nullptr) t->get_ref(__PRETTY_FUNCTION__);
        RELEASE_LOCK(source._table_list_lock, __PRETTY_FUNCTION__);
        if (t != nullptr) _network_tables.push_back(t);
    }
}

QvSwitchTableList::~QvSwitchTableList() { clearNetworkTableList(); }

QvSwitchTable* QvSwitchTableList::findMatching(QvSwitchTable* t) {
    for (QvSwitchTable* have : _network_tables)
        if (have->isSameTable(*t) == 1) return have;
    return nullptr;
}

bool QvSwitchTableList::insertNetworkTable(QvSwitchTable* t) {
    static const char* fn = "Boolean QvSwitchTableList::insertNetworkTable(QvSwitchTable*)";
    if (t == nullptr) return false;
    WRITE_LOCK(_table_list_lock, fn);
    dprintfx(D_DAEMON, "%s: The _network_tables_size ()  %d.\n", fn, static_cast<int>(_network_tables.size()));
    t->display(1);
    for (QvSwitchTable* have : _network_tables)
        if (t->isSameTable(*have) == 1) {
            RELEASE_LOCK(_table_list_lock, fn);
            dprintfx(D_DAEMON, "%s: The above Table is matched with existing Table.\n", fn);
            return false;
        }
    t->get_ref(fn);
    _network_tables.push_back(t);
    RELEASE_LOCK(_table_list_lock, fn);
    dprintfx(D_DAEMON, "%s: The  above new Table is inserted .\n", fn);
    return true;
}

QvSwitchTable* QvSwitchTableList::allocateTable(QvSwitchTable* model) {
    static const char* fn = "QvSwitchTable* QvSwitchTableList::allocateTable(QvSwitchTable*)";
    const char* kind = model->type_name();
    QvSwitchTable* t;
    if (std::strcmp(kind, "QvSwitchTableIP") == 0) t = QvSwitchTableIP::allocIPSwitchTable();
    else if (std::strcmp(kind, "QvSwitchTableIB") == 0) t = QvSwitchTableIB::allocIBSwitchTable();
    else if (std::strcmp(kind, "QvSwitchTableHFI") == 0) t = QvSwitchTableHFI::allocHFISwitchTable();
    else t = nullptr;
    if (t != nullptr) t->sizeFor(model->totalTasks());
    else t = new QvSwitchTable;
    t->get_ref(fn);
    _network_tables.push_back(t);
    t->copyIdentity(*model);
    return t;
}

QvSwitchTable* QvSwitchTableList::addNetworkTable(QvSwitchTable* t, string& sender, int* count) {
    static const char* fn = "QvSwitchTable* QvSwitchTableList::addNetworkTable(QvSwitchTable*, string&, int*)";
    if (t == nullptr) return nullptr;
    WRITE_LOCK(_table_list_lock, fn);
    QvSwitchTable* target = findMatching(t);
    if (target == nullptr) {
        target = allocateTable(t);
        dprintfx(D_DAEMON, "%s: allocateTable() return %p\n", fn, static_cast<void*>(target));
    }
    target->add(*t, sender, count);
    target->get_ref(fn);
    RELEASE_LOCK(_table_list_lock, fn);
    t->display(1);
    dprintfx(D_DAEMON, "%s: The  above Table is added to existing Table .\n", fn);
    return target;
}

QvSwitchTable* QvSwitchTableList::addNetworkTable(QvSwitchTable* t, int total_tasks, int& count) {
    static const char* fn = "QvSwitchTable* QvSwitchTableList::addNetworkTable(QvSwitchTable*, int, int&)";
    if (t == nullptr) return nullptr;
    WRITE_LOCK(_table_list_lock, fn);
    QvSwitchTable* target = findMatching(t);
    if (target == nullptr) {
        target = allocateTable(t);
        target->sizeFor(total_tasks);
        dprintfx(D_DAEMON, "%s: allocateTable() return %p\n", fn, static_cast<void*>(target));
    }
    target->addTaskRange(*t, count);
    target->get_ref(fn);
    RELEASE_LOCK(_table_list_lock, fn);
    t->display(1);
    dprintfx(D_DAEMON, "%s: The  above Table is added to existing Table .\n", fn);
    return target;
}

void QvSwitchTableList::saveNetworkTable(QvSwitchTable* t) {
    static const char* fn = "void QvSwitchTableList::saveNetworkTable(QvSwitchTable*)";
    if (t == nullptr) return;
    QvSwitchTable* target = findMatching(t);
    if (target == nullptr) target = allocateTable(t);
    string none;
    target->add(*t, none, nullptr);
    dprintfx(D_DAEMON, "%s: The Network Table is saved.\n", fn);
}

void QvSwitchTableList::clearNetworkTableList() {
    WRITE_LOCK(_table_list_lock, "_table_list_lock");
    for (QvSwitchTable*& t : _network_tables) {
        t->rel_ref("void QvSwitchTableList::clearNetworkTableList()");
        t = nullptr;
    }
    _network_tables.clear();
    RELEASE_LOCK(_table_list_lock, "_table_list_lock");
}

void QvSwitchTableList::displaySwitchTables() {
    READ_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    for (QvSwitchTable* t : _network_tables) t->display(1);
    RELEASE_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
}

bool QvSwitchTableList::allTablesLoaded() {
    for (QvSwitchTable* t : _network_tables)
        if (!t->isLoaded()) return false;
    return true;
}

bool QvSwitchTableList::areAllTablesLoaded() {
    READ_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    bool all = allTablesLoaded();
    RELEASE_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    return all;
}

void QvSwitchTableList::markLoaded(QvSwitchTable* t) {
    if (t == nullptr || _network_tables.empty()) return;
    if (QvSwitchTable* have = findMatching(t)) have->isLoaded(true);
}

std::vector<QvSwitchTable*>& QvSwitchTableList::getNetworkTables(std::vector<QvSwitchTable*>& out) {
    out.clear();
    READ_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    for (QvSwitchTable* t : _network_tables) {
        t->get_ref(__PRETTY_FUNCTION__);
        out.push_back(t);
    }
    RELEASE_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    return out;
}

int QvSwitchTableList::size() {
    READ_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    int n = static_cast<int>(_network_tables.size());
    RELEASE_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    return n;
}

QvSwitchTable* QvSwitchTableList::getSwitchTable(int i) {
    READ_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    QvSwitchTable* t = i >= 0 && i < static_cast<int>(_network_tables.size()) ? _network_tables[i] : nullptr;
    RELEASE_LOCK(_table_list_lock, __PRETTY_FUNCTION__);
    return t;
}

void QvSwitchTableList::writeLock() { WRITE_LOCK(_table_list_lock, __PRETTY_FUNCTION__); }

void QvSwitchTableList::unlock() { RELEASE_LOCK(_table_list_lock, __PRETTY_FUNCTION__); }

namespace {
// The known machine of the host, with a reference for the caller; null
// (logged) when the host is not known. A lookup never makes a record.
StartdMachine* knownHost(const char* fn, string& host) {
    Machine* m = Machine::find_machine(host.data());
    auto* sm = dynamic_cast<StartdMachine*>(m);
    if (sm == nullptr) {
        if (m != nullptr) m->rel_ref(fn);
        dprintfx(D_ALWAYS, "NTBL:%s: The Network Table can not be sent to host (%s).\n", fn, host.data());
    }
    return sm;
}
}  // namespace

void QvSwitchTableList::sendAllTables(string& host, StartdStep* step) {
    static const char* fn = "void QvSwitchTableList::sendAllTables(string&, StartdStep*)";
    StartdMachine* m = knownHost(fn, host);
    if (m == nullptr) return;
    for (QvSwitchTable* t : _network_tables) {
        t->display(1);
        int seq = 0;
        if (step != nullptr && step->getOldestQVVersion() > 219) {
            seq = step->getSequence(host);
            if (seq == -1) seq = 0;
        }
        auto* tx = new NetworkTableOutboundTransaction(t, step, seq);
        dprintfx(D_DAEMON, "NTBL:%s: The Network Table is sent to host (%s)(%d).\n", fn, host.data(), seq);
        if (step != nullptr) step->queueNTBLTx(tx, m);
        else {
            tx->get_ref(fn);
            tx->rel_ref(fn);
        }
    }
    _is_child_ready = true;
    m->rel_ref(fn);
}

void QvSwitchTableList::verifyTablesSent(string& host, StartdStep* step) {
    static const char* fn = "void QvSwitchTableList::verifyTablesSent(string&, StartdStep*)";
    StartdMachine* m = knownHost(fn, host);
    if (m == nullptr) return;
    WRITE_LOCK(_table_list_lock, fn);
    for (QvSwitchTable* t : _network_tables) {
        if (!t->isLoaded() || t->isSent()) continue;
        t->isSent(true);
        auto* tx = new NetworkTableOutboundTransaction(t, step, 0);
        dprintfx(D_DAEMON, "NTBL:%s: The Network Table is sent to host (%s).\n", fn, host.data());
        if (step != nullptr) step->queueNTBLTx(tx, m);
        else {
            tx->get_ref(fn);
            tx->rel_ref(fn);
        }
    }
    RELEASE_LOCK(_table_list_lock, fn);
    m->rel_ref(fn);
}
