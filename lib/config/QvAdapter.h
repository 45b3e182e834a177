#pragma once
// A network adapter (interface) of a machine: its names, IPv4 and IPv6
// addresses and netmasks, its configuration, connection and heartbeat
// states, and what steps use of it. Later adapter kinds derive from it.
//
// Wire form: an item of the machine's adapter list (QV_VarAdapterList),
// keyed by the adapter's name; its attributes are the names, addresses,
// node number, the three states, and for an aggregate its managed adapters
// (a list in the same form). Decoding into an existing adapter changes only
// the attributes the sender wrote. The uses are the scheduler's accounting
// and never travel.
//
// Trace gating of the state accessors is crossed on purpose, as the region
// manager's traces have always been: the heartbeat traces test D_FULLDEBUG
// and print under D_HEARTBEAT, the configuration and connection state traces
// test D_HEARTBEAT and print under D_FULLDEBUG.
#include "config/ChangeBits.h"
#include "config/QvConfig.h"
#include "config/ResourceAmount.h"
#include "fwork/SocketFamily.h"
#include "sdo/ContextList.h"
#include "util/String.h"

class QvMachine;
class QvSwitchTable;
class Step;

enum HeartbeatStatus_t : int { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2, HB_REGION_DOWN = 3 };

enum AdapterStatus_t : int {
    ADAPTER_STATUS_GOOD = 0,
    ADAPTER_STATUS_NOT_CONNECTED = 1,
    ADAPTER_STATUS_NO_DYNAMIC_MACHINE = 2,
    ADAPTER_STATUS_NO_NTBL = 3,
    ADAPTER_STATUS_BAD_NTBL = 4,
    ADAPTER_STATUS_EADAPTER = 5,
    ADAPTER_STATUS_EINVAL = 6,
    ADAPTER_STATUS_EPERM = 7,
    ADAPTER_STATUS_VNSDAPI = 8,
    ADAPTER_STATUS_ESYSTEM = 9,
    ADAPTER_STATUS_EMEM = 10,
    ADAPTER_STATUS_EIO = 11,
    ADAPTER_STATUS_ELID = 12,
    ADAPTER_STATUS_EIOCTL = 13,
    ADAPTER_STATUS_EADAPTYPE = 14,
    ADAPTER_STATUS_BAD_NTBL_VERSION = 15,
    ADAPTER_STATUS_UNKNOWN = 16,
    ADAPTER_STATUS_NO_KTB = 17,
    ADAPTER_STATUS_BAD_KTB = 18,
    ADAPTER_STATUS_BAD_KTB_VERSION = 19,
    ADAPTER_STATUS_DOWN = 20,
    ADAPTER_STATUS_UNCONFIG = 21,
};

// What actSwitchTable does with a table's windows (4 is a second enable
// form the startd does not use).
enum CSS_ACTION : int {
    CSS_LOAD = 0,
    CSS_UNLOAD = 1,
    CSS_CLEAN = 2,
    CSS_ENABLE = 3,
    CSS_DISABLE = 5,
    CSS_CHECKFORDISABLE = 6,
};

// When a service question is asked.
enum _can_service_when : int { NOW = 0, IDEAL = 1, FUTURE = 2, SOMETIME = 3, PREEMPT = 4, RESUME = 5 };

const char* translateAdapterHeartbeatStatusName(int status);
const char* translateAdapterConnectionStateName(int state);

// What a step asks of an adapter: one by name or by network type.
class AdapterReq {
public:
    AdapterReq() = default;
    explicit AdapterReq(const string& name) : _name(name) {}
    const string& name() const { return _name; }

private:
    string _name;
};

class QvAdapter : public QvConfig {
public:
    QvAdapter() = default;
    explicit QvAdapter(const char* name) : QvConfig(name) {}
    // A copy of every field but the reference count, the lock and the
    // machine's hold: the copy names the same machine.
    QvAdapter(const QvAdapter& other);
    ~QvAdapter() override = default;

    QV_Type sub_type() const override { return QV_AdapterType; }
    const char* type_name() const override { return "QvAdapter"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Deletes the adapter; one that is still referenced lives by its
    // references instead.
    void deallocate() override {
        if (display_ref() == 0) delete this;
    }
    int reInit() override { return 1; }
    int default_is_initialized() override { return 1; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    using Context::fetch;
    // Marks the adapter reported (see QvAdapterList), then decodes.
    int route_payload(QvStream& s) override;
    // Scrubs the adapters this one stands for; a plain adapter has none.
    virtual int scrubManaged() { return 0; }

    // A new plain adapter copied from this one; the caller owns it.
    virtual QvAdapter* duplicate() const { return new QvAdapter(*this); }

    const string& adapterName() const { return _name; }
    const string& networkType() const { return _network_type; }
    void setNetworkType(const string& t) { _network_type = t; }
    void setInterfaceName(const string& n) { _interface_name = n; }
    void setInterfaceAddress(const string& a) { _interface_address = a; }
    void setInterfaceNetmask(const string& m) { _interface_netmask = m; }
    void setInterfaceAddressIpv6(const string& a) { _interface_address_ipv6 = a; }
    void setInterfaceNetmaskIpv6(const string& m) { _interface_netmask_ipv6 = m; }
    void setNodeNumber(int n) { _node_number = n; }

    virtual const string& interfaceAddress(SocketFamily f) {
        return f == AfInet6 ? interfaceAddressIpv6() : interfaceAddressIpv4();
    }
    virtual const string& interfaceAddress(const AdapterReq&, SocketFamily f) { return interfaceAddress(f); }
    virtual const string& interfaceAddressIpv4() { return _interface_address; }
    virtual const string& interfaceAddressIpv4(const AdapterReq&) { return interfaceAddressIpv4(); }
    virtual const string& interfaceAddressIpv6() { return _interface_address_ipv6; }
    virtual const string& interfaceAddressIpv6(const AdapterReq&) { return interfaceAddressIpv6(); }
    virtual const string& interfaceNetmask(SocketFamily f) {
        return f == AfInet6 ? interfaceNetmaskIpv6() : interfaceNetmaskIpv4();
    }
    virtual const string& interfaceNetmask(const AdapterReq&, SocketFamily f) { return interfaceNetmask(f); }
    virtual const string& interfaceNetmaskIpv4() { return _interface_netmask; }
    virtual const string& interfaceNetmaskIpv4(const AdapterReq&) { return interfaceNetmaskIpv4(); }
    virtual const string& interfaceNetmaskIpv6() { return _interface_netmask_ipv6; }
    virtual const string& interfaceNetmaskIpv6(const AdapterReq&) { return interfaceNetmaskIpv6(); }
    virtual string& formatIPAddress(string& s, SocketFamily f) {
        s = interfaceAddress(f);
        return s;
    }
    virtual const string& interfaceName() { return _interface_name; }
    virtual const string& interfaceName(const AdapterReq&) { return interfaceName(); }
    virtual string& formatIPName(string& s) {
        s = interfaceName();
        return s;
    }
    virtual bool ownsIPName(const string& n) { return n == interfaceName(); }

    virtual HeartbeatStatus_t adapterHeartbeatStatusValue();
    virtual void setAdapterHeartbeatStatusValue(HeartbeatStatus_t s);
    // Brings the connection state in line with the heartbeat: an adapter
    // whose heartbeat is down (its own or its region's) is "ErrDown"; one
    // that comes up again from "ErrDown" is "READY"; an unknown heartbeat
    // leaves the state as the startd reported it. The base class stores no
    // connection state of its own (setAdapterConnectionStateValue does
    // nothing), so the adapter kinds that keep one do the work.
    virtual void evaluateAdapterConnectionStatus();
    virtual int nodeNumber() { return _node_number; }
    virtual AdapterStatus_t adapterConfigStateValue();
    virtual void setAdapterConfigStateValue(AdapterStatus_t s) { _config_state = s; }
    virtual AdapterStatus_t adapterConnectionStateValue();
    virtual void setAdapterConnectionStateValue(AdapterStatus_t) {}

    // Refreshes the adapter's state from the system: 0, or nonzero with
    // the reason in msg. A plain adapter's state is the heartbeat's.
    virtual int record_status(string&) { return 0; }
    // A plain adapter has no switch tables: every table operation answers
    // 0. The others answer 0 or a nonzero code with the reason in msg;
    // actSwitchTable's CSS_CHECKFORDISABLE answers the windows' preemption
    // state instead.
    virtual int clearPreemptedResources() { return 0; }
    virtual int loadSwitchTable(Step&, QvSwitchTable*, string&) { return 0; }
    virtual int unloadSwitchTable(Step&, QvSwitchTable*, string&) { return 0; }
    virtual int preemptSwitchTable(QvSwitchTable*, string&) { return 0; }
    virtual int consumeSwitchTable(QvSwitchTable*, string&) { return 0; }
    virtual int freeSwitchTable(QvSwitchTable*, string&) { return 0; }
    virtual int actSwitchTable(QvSwitchTable&, CSS_ACTION) { return 0; }
    // Whether a table that fails to load stops the whole load.
    virtual bool allSwitchTablesRequired() { return false; }
    // Ready when its connection state is good.
    virtual int isReady() { return adapterConnectionStateValue() == ADAPTER_STATUS_GOOD ? 1 : 0; }
    virtual int isReady(Step*) { return isReady(); }
    virtual int isReady(AdapterReq&) { return isReady(); }
    virtual int isKindOf(QV_Type t) { return t == QV_AdapterType ? 1 : 0; }
    virtual bool isUsageOf(QvAdapter* a) { return a == this; }
    virtual bool forRequirement(const AdapterReq& r) {
        if (r.name() == adapterName()) return true;
        return r.name() == networkType();
    }
    virtual int instances(AdapterReq&) { return 1; }
    virtual QvAdapter* proxy() { return this; }
    virtual int inService(_can_service_when w);
    virtual int isExclusive(_can_service_when w);

    QvMachine* machine() const { return _machine; }
    virtual void machine(QvMachine* m) { _machine = m; }

    // Which of the adapter's attributes changed (from 14000; the attributes
    // of the adapter kinds' own blocks have no bit). An aggregate marks and
    // clears its managed adapters with itself.
    static constexpr QV_Specification specOrigin = QV_QvAdapterORIGIN;
    static constexpr QV_Specification specMax = QV_QvAdapterKeyORIGIN;
    ChangeBits& changeBits() { return _changebits; }
    void setChangeBit(QV_Specification s) { _changebits.setChangeBit(s); }
    virtual void setChangeBits() { _changebits.setAll(); }
    virtual void resetChangeBits() { _changebits.resetChangeBits(); }
    virtual void displayChangeBits();

    ResourceAmount<int>& exclusiveUse() { return _exclusive; }
    ResourceAmount<int>& serviceUse() { return _service; }

protected:
    AdapterStatus_t _connection_state = ADAPTER_STATUS_UNKNOWN;

private:
    Element* nameElement() const;
    int nameFromPeer(Element* e);

    string _interface_name;
    string _network_type;
    string _interface_address;
    string _interface_netmask;
    string _interface_address_ipv6;
    string _interface_netmask_ipv6;
    int _node_number = 0;
    AdapterStatus_t _config_state = ADAPTER_STATUS_UNKNOWN;
    HeartbeatStatus_t _heartbeat = HB_UNKNOWN;
    ResourceAmount<int> _exclusive;
    ResourceAmount<int> _service;
    QvMachine* _machine = nullptr;  // not owned
    bool _reported = false;
    ChangeBits _changebits{specOrigin, specMax};
    friend class QvAdapterList;
};

// A list of adapters in order (a machine's, an aggregate's managed ones).
// Decoding a list remembers which adapters the sender wrote, so that
// scrub() can drop the ones it left out.
class QvAdapterList : public ContextList<QvAdapter> {
public:
    QvAdapterList() {
        donotLocate();
        isOwner();
    }
    // More adapters than MaxAdapters refuse the list.
    int decode(QV_Specification spec, QvStream& s) override;
    static constexpr int MaxAdapters = 4096;
    // Adapters not written by the last decoded list leave it; nothing when
    // no list was decoded since the last scrub. The aggregates that stay
    // scrub their managed adapters the same way. The count removed.
    int scrub();
    QvAdapter* find(const string& name);
    // Appends a (the list holds it).
    void add(QvAdapter* a);
    // Gives every adapter the machine.
    void setMachine(QvMachine* m);
    // The machine every adapter that enters the list gets.
    void setOwnerMachine(QvMachine* m) { _owner_machine = m; }
    void actionOnInsert(QvAdapter* a) override {
        if (_owner_machine != nullptr) a->machine(_owner_machine);
    }

private:
    bool _received = false;
    QvMachine* _owner_machine = nullptr;
};

// An adapter that stands for a set of managed adapters, in order.
class QvAggregateAdapter : public QvAdapter {
public:
    QvAggregateAdapter() = default;
    explicit QvAggregateAdapter(const char* name) : QvAdapter(name) {}
    QvAggregateAdapter(const QvAggregateAdapter& other);

    QV_Type sub_type() const override { return QV_AggregateAdapterType; }
    const char* type_name() const override { return "QvAggregateAdapter"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    int isKindOf(QV_Type t) override { return t == QV_AggregateAdapterType || QvAdapter::isKindOf(t) ? 1 : 0; }
    QvAdapter* duplicate() const override { return new QvAggregateAdapter(*this); }
    void machine(QvMachine* m) override;
    int scrubManaged() override { return _managed.scrub(); }
    void setChangeBits() override;
    void resetChangeBits() override;
    void displayChangeBits() override;
    // Refuses a managed list that names the aggregate itself or holds an
    // aggregate of its own.
    int decode(QV_Specification spec, QvStream& s) override;

    QvAdapterList& managedAdapters() { return _managed; }
    // The network of its first switch adapter (0 without one).
    int64_t networkId();

private:
    Element* networkIdElement() const;
    int networkIdFromPeer(Element* e);
    QvAdapterList _managed;
    int64_t _network_id = 0;
};
