/*
 * Keeps a region's manager names, heartbeat settings and startds to verify, and sends transactions
 * to the manager that is active. Accessors copy values in or out under the region's lock, and the
 * setters of routed attributes mark change bits. Queueing copies the manager's name under that
 * lock, lets it go, and only then takes the separate mutex of the queues, so the two are not held
 * together.
 */
#include "config/QvRegion.h"

#include "config/QvMachine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "thread/LockTrace.h"
#include "util/RefcountedHashtable.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvRegion>(QV_RegionType);
    return true;
}();
}  // namespace

// Drops the region's reference on a table nobody has taken; after getStartdsToVerify the pointer
// is null and there is nothing to release.
QvRegion::~QvRegion() {
    if (_startds_to_verify != nullptr) _startds_to_verify->rel_ref(__PRETTY_FUNCTION__);
}

const AttributeTable& QvRegion::table() {
    static const AttributeTable t = AttributeTable::of<QvRegion, Context>(
        attr<&QvRegion::_name>(QV_VarRegionName, "name"),
        attr<&QvRegion::_active_reg_mgr>(QV_VarRegionActiveRegionMgr, "active_region_mgr"),
        attr<&QvRegion::_region_mgr_list>(QV_VarRegionRegionMgrList, "region_mgr_list"),
        attr<&QvRegion::_heartbeat_interval>(QV_VarAdapterHeartbeatInterval, "adapter_heartbeat_interval"),
        attr<&QvRegion::_heartbeat_retries>(QV_VarAdapterHeartbeatRetries, "adapter_heartbeat_retries"));
    return t;
}

void QvRegion::get_name(string& out) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    out = _name;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

void QvRegion::get_activeRegMgr(string& out) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    out = _active_reg_mgr;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

// Marks the bit on each call, even for the same name, unlike the heartbeat setters, which compare
// first.
void QvRegion::set_activeRegMgr(const string& name) {
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    _active_reg_mgr = name;
    _changebits.setChangeBit(QV_VarRegionActiveRegionMgr);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

void QvRegion::get_region_mgr_list(Vector<string>& out) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    out = _region_mgr_list;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

void QvRegion::set_region_mgr_list(const Vector<string>& list) {
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    _region_mgr_list = list;
    _changebits.setChangeBit(QV_VarRegionRegionMgrList);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

int QvRegion::get_adapterHeartbeatInterval() {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    int n = _heartbeat_interval;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return n;
}

int QvRegion::get_adapterHeartbeatRetries() {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    int n = _heartbeat_retries;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return n;
}

// With 45 held, 45 changes nothing, 60 stores 60, and 0 or -5 stores the default 30.
void QvRegion::set_adapterHeartbeatInterval(int n) {
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    if (n != _heartbeat_interval) {
        _heartbeat_interval = n > 0 ? n : DefaultHeartbeatInterval;
        _changebits.setChangeBit(QV_VarAdapterHeartbeatInterval);
    }
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

void QvRegion::set_adapterHeartbeatRetries(int n) {
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    if (n != _heartbeat_retries) {
        _heartbeat_retries = n > 0 ? n : DefaultHeartbeatRetries;
        _changebits.setChangeBit(QV_VarAdapterHeartbeatRetries);
    }
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

int QvRegion::oldestRegMgrVersion() {
    READ_LOCK(_lock, "region_lock");
    int v = _oldest_regmgr_version;
    RELEASE_LOCK(_lock, "region_lock");
    return v;
}

// An argument of -1 is ignored, and a held -1 gives way to the first real version. From the start,
// calls with 7, 9, -1 and 5 leave 7, 7, 7 and 5.
void QvRegion::oldestRegMgrVersion(int v) {
    WRITE_LOCK(_lock, "region_lock");
    if (v != -1 && (_oldest_regmgr_version == -1 || v < _oldest_regmgr_version)) _oldest_regmgr_version = v;
    RELEASE_LOCK(_lock, "region_lock");
}

void QvRegion::addStartdListToVerify(RefcountedHashtable*& hosts) {
    if (hosts == nullptr) return;
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    if (_startds_to_verify == nullptr) {
        // The first table is shared, not copied, so names merged in later also appear in the table
        // its caller still holds.
        _startds_to_verify = hosts;
        _startds_to_verify->get_ref(__PRETTY_FUNCTION__);
    } else if (_startds_to_verify != hosts) {
        // The test above keeps a table from being walked while names are added to that same table.
        for (const RefcountedHashtable::Node& n : *hosts) _startds_to_verify->add(n._key);
    }
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

// Needs the write lock because it clears the pointer. The reference is not dropped here: it passes
// to the caller, who must release it, and the next list added becomes a new table.
RefcountedHashtable* QvRegion::getStartdsToVerify() {
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    RefcountedHashtable* t = _startds_to_verify;
    _startds_to_verify = nullptr;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return t;
}

int QvRegion::queueRegMgr(OutboundTransAction* t) {
    if (t == nullptr) return 0;
    string manager;
    get_activeRegMgr(manager);
    const int port = QvNetProcess::centralRoles().regmgr_stream_port;
    // Stays null for an empty name or "None", which skips the queue lookup and leads to the
    // release below.
    QvMachine* m = nullptr;
    if (manager.length() > 0 && strcmpx(manager.data(), "None") != 0) m = QvMachine::get_machine(manager.data());
    MachineQueue* q = nullptr;
    if (m != nullptr && port > 0) {
        std::lock_guard<std::mutex> g(_regmgr_queue_lock);
        q = _regmgr_queues.get(port, [&] { return new MachineStreamQueue("regmgr", port, AfInet, MachineQueue::QV_TOL); });
    }
    if (q == nullptr) {
        // Taking and dropping a reference releases a transaction that nobody else holds, so a
        // caller without its own reference must not use t after a 0.
        t->get_ref(__PRETTY_FUNCTION__);
        t->rel_ref(__PRETTY_FUNCTION__);
        return 0;
    }
    return q->enQueue(t, m);
}
