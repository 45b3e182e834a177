#pragma once
// A region of the cluster: its machines report to the region manager, the
// first host of its region manager list. Reference counted; every accessor
// takes the region's lock (traced by the accessor's name) and releases it
// before it returns.
#include <mutex>

#include "config/ChangeBits.h"
#include "config/QvConfig.h"
#include "fwork/PortQueues.h"
#include "util/Vector.h"

class OutboundTransAction;
class RefcountedHashtable;

class QvRegion : public QvConfig {
public:
    static constexpr QV_Specification specOrigin = QV_VarRegionORIGIN;
    static constexpr QV_Specification specMax = static_cast<QV_Specification>(141000);
    static constexpr int DefaultHeartbeatInterval = 30;
    static constexpr int DefaultHeartbeatRetries = 2;

    QvRegion() = default;
    explicit QvRegion(const char* name) : QvConfig(name) {}
    ~QvRegion() override;

    QV_Type sub_type() const override { return QV_RegionType; }
    const char* type_name() const override { return "QvRegion"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    void get_name(string& out);
    // The active region manager's host ("" when none).
    void get_activeRegMgr(string& out);
    void set_activeRegMgr(const string& name);
    // The region manager hosts in configuration order (the primary first).
    void get_region_mgr_list(Vector<string>& out);
    void set_region_mgr_list(const Vector<string>& list);
    int get_adapterHeartbeatInterval();
    int get_adapterHeartbeatRetries();
    // On a change: n when positive, else the default, and the change bit.
    void set_adapterHeartbeatInterval(int n);
    void set_adapterHeartbeatRetries(int n);
    // The oldest protocol version among the region managers (-1: unknown);
    // a version only ever lowers it.
    int oldestRegMgrVersion();
    void oldestRegMgrVersion(int v);

    // The startds whose region manager asked for their verification since
    // the last take. The names of hosts join the region's table (the first
    // list becomes it, with a reference of the region's own); the caller
    // keeps its reference.
    void addStartdListToVerify(RefcountedHashtable*& hosts);
    // Takes the region's table (null when none) with the region's reference.
    RefcountedHashtable* getStartdsToVerify();
    // Queues t to the region's active region manager on the region manager
    // stream port: nonzero when queued. Without an active manager ("None"
    // or empty) or a port, t is released and 0 returned.
    int queueRegMgr(OutboundTransAction* t);

    ChangeBits& changeBits() { return _changebits; }

private:
    Semaphore _lock{1, 0};
    ChangeBits _changebits{specOrigin, specMax};
    Vector<string> _region_mgr_list{0, 5};
    string _active_reg_mgr;
    int _heartbeat_interval = DefaultHeartbeatInterval;
    int _heartbeat_retries = DefaultHeartbeatRetries;
    int _oldest_regmgr_version = -1;
    RefcountedHashtable* _startds_to_verify = nullptr;
    std::mutex _regmgr_queue_lock;
    PortQueues _regmgr_queues;
};
