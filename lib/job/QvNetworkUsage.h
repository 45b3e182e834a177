#pragma once
// A network a step uses: its id, the subsystem (user space with adapter
// windows, or IP), the protocols and the instances per task.
#include <cstdint>

#include "sdo/Context.h"
#include "util/String.h"

class QvNetworkUsage : public Context {
public:
    enum _subsystem : int { US = 0, IP = 1 };

    QvNetworkUsage() = default;
    ~QvNetworkUsage() override;

    QV_Type sub_type() const override { return QV_NetworkUsageType; }
    const char* type_name() const override { return "QvNetworkUsage"; }

    uint64_t networkId() const { return _network_id; }
    void setNetworkId(uint64_t id) { _network_id = id; }
    _subsystem subsystem() const { return _sub; }
    void setSubsystem(_subsystem s) { _sub = s; }
    int numberOfWindows() const { return _windows; }
    void setNumberOfWindows(int n) { _windows = n; }
    int adapterMemory() const { return _adapter_memory; }
    void setAdapterMemory(int m) { _adapter_memory = m; }
    int contextId() const { return _context_id; }
    void setContextId(int c) { _context_id = c; }
    const string& protocols() const { return _protocols; }
    void setProtocols(const string& p) { _protocols = p; }
    int instances() const { return _instances; }
    void setInstances(int i) { _instances = i; }
    int networkType() const { return _network_type; }
    void setNetworkType(int t) { _network_type = t; }
    int collectiveGroups() const { return _collective_groups; }
    void collectiveGroups(int n) { _collective_groups = n; }
    int immediateSendBuffers() const { return _imm_send_buffers; }
    void immediateSendBuffers(int n) { _imm_send_buffers = n; }
    // What the local build reads besides: the network id the usage came
    // with, and whether the buffers and groups were given (1: not given).
    enum { BUFF_NOT_SPEC = 1, GRPS_NOT_SPEC = 1 };
    uint64_t savedNetworkId() const { return _saved_network_id; }
    void savedNetworkId(uint64_t id) { _saved_network_id = id; }
    int immediateSendBuffersSpec() const { return _buff_spec; }
    void immediateSendBuffersSpec(int f) { _buff_spec = f; }
    int collectiveGroupsSpec() const { return _grps_spec; }
    void collectiveGroupsSpec(int f) { _grps_spec = f; }

private:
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
