#pragma once
// A network a step uses: its id (0: every network of the node), the
// subsystem (user space with adapter windows, or IP), the protocols, the
// protocol instances, the kind of network, and the buffers and groups the
// user may have given.
//
// Wire form (QV_NetworkUsageType 201, inside the step's entry 40070):
//   147001 network id (int64)        147008 network type (int)
//   147002 subsystem (int)           147009 collective groups (int)
//   147003 windows (int)             147010 immediate send buffers (int)
//   147004 adapter memory (int)      147011 saved network id (int64)
//   147005 context id (int)          147012 buffers specified (int, BUFF_NOT_SPEC)
//   147006 protocols (string)        147013 groups specified (int, GRPS_NOT_SPEC)
//   147007 instances (int)
#include <cstdint>

#include "sdo/Context.h"
#include "util/String.h"

class QvNetworkUsage : public Context {
public:
    enum _subsystem : int { US = 0, IP = 1 };
    enum _Network_Type : int { SWITCH_NETWORK = 0, ETHERNET_NETWORK = 1, MULTILINK_NETWORK = 2, DEFAULT_NETWORK = 3 };
    // The user left the immediate send buffers, or the collective groups,
    // to the default.
    enum { BUFF_SPEC = 0, BUFF_NOT_SPEC = 1 };
    enum { GRPS_SPEC = 0, GRPS_NOT_SPEC = 1 };
    // Context ids number the tables of a node per context: 0 to 1023.
    static constexpr int MaxContextIds = 1024;
    // The most protocol instances a usage may ask for (a 16-bit count).
    static constexpr int MaxInstances = 65535;

    QvNetworkUsage() = default;
    ~QvNetworkUsage() override;

    QV_Type sub_type() const override { return QV_NetworkUsageType; }
    const char* type_name() const override { return "QvNetworkUsage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    uint64_t networkId() const { return _network_id; }
    uint64_t getNetworkId() const { return _network_id; }
    void setNetworkId(uint64_t id) { _network_id = id; }
    uint64_t savedNetworkId() const { return _saved_network_id; }
    void savedNetworkId(uint64_t id) { _saved_network_id = id; }
    _subsystem subsystem() const { return _sub; }
    void setSubsystem(_subsystem s) { _sub = s; }
    int numberOfWindows() const { return _windows; }
    void setNumberOfWindows(int n) { _windows = n; }
    int adapterMemory() const { return _adapter_memory; }
    uint32_t getAdapterMemory() const { return static_cast<uint32_t>(_adapter_memory); }
    void setAdapterMemory(int m) { _adapter_memory = m; }
    int contextId() const { return _context_id; }
    void setContextId(int c) { _context_id = c; }
    // Whether the context id can number tables on a node.
    bool contextIdInRange() const { return _context_id >= 0 && _context_id < MaxContextIds; }
    const string& protocols() const { return _protocols; }
    const string& getProtocols() const { return _protocols; }
    void setProtocols(const string& p) { _protocols = p; }
    int instances() const { return _instances; }
    void setInstances(int i) { _instances = i; }
    int networkType() const { return _network_type; }
    _Network_Type getNetworkType() const { return static_cast<_Network_Type>(_network_type); }
    void setNetworkType(int t) { _network_type = t; }
    int collectiveGroups() const { return _collective_groups; }
    void collectiveGroups(int n) { _collective_groups = n; }
    int immediateSendBuffers() const { return _imm_send_buffers; }
    void immediateSendBuffers(int n) { _imm_send_buffers = n; }
    int immediateSendBuffersSpec() const { return _buff_spec; }
    void immediateSendBuffersSpec(int s) { _buff_spec = s; }
    int collectiveGroupsSpec() const { return _grps_spec; }
    void collectiveGroupsSpec(int s) { _grps_spec = s; }

    // The usage as text for the traces.
    string& to_string(string& out) const;

    // A peer's instance count must fit its 16 bits.
    int verify_content() override;

private:
    Element* networkIdElement() const;
    int networkIdFromPeer(Element* e);
    Element* savedNetworkIdElement() const;
    int savedNetworkIdFromPeer(Element* e);

    uint64_t _network_id = 0;
    _subsystem _sub = IP;
    int _windows = 0;
    int _adapter_memory = 0;
    int _context_id = 0;
    string _protocols;
    int _instances = 1;
    int _network_type = 0;
    int _collective_groups = 0;
    int _imm_send_buffers = 0;
    uint64_t _saved_network_id = 0;
    int _buff_spec = BUFF_NOT_SPEC;
    int _grps_spec = GRPS_NOT_SPEC;
};
