/*
 * Offers a network usage as attributes, checks its instance count and renders it as one line of
 * text. Most members are bound to the table directly, while the two unsigned network ids pass
 * through a pair of methods each, which convert them to and from signed 64-bit elements.
 */
#include "job/QvNetworkUsage.h"

#include <string>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvNetworkUsage>(QV_NetworkUsageType);
    return true;
}();
}  // namespace

QvNetworkUsage::~QvNetworkUsage() = default;

const AttributeTable& QvNetworkUsage::table() {
    static const AttributeTable t = AttributeTable::of<QvNetworkUsage, Context>(
        attr<&QvNetworkUsage::networkIdElement, &QvNetworkUsage::networkIdFromPeer>(QV_VarNetworkUsageNetworkId,
                                                                                    "network_id"),
        attr<&QvNetworkUsage::_sub>(QV_VarNetworkUsageSubsystem, "subsystem"),
        attr<&QvNetworkUsage::_windows>(QV_VarNetworkUsageWindows, "windows"),
        attr<&QvNetworkUsage::_adapter_memory>(QV_VarNetworkUsageAdapterMemory, "adapter_memory"),
        attr<&QvNetworkUsage::_context_id>(QV_VarNetworkUsageContextId, "context_id"),
        attr<&QvNetworkUsage::_protocols>(QV_VarNetworkUsageProtocols, "protocols"),
        attr<&QvNetworkUsage::_instances>(QV_VarNetworkUsageInstances, "instances"),
        attr<&QvNetworkUsage::_network_type>(QV_VarNetworkUsageNetworkType, "network_type"),
        attr<&QvNetworkUsage::_collective_groups>(QV_VarNetworkUsageCollectiveGroups, "collective_groups"),
        attr<&QvNetworkUsage::_imm_send_buffers>(QV_VarNetworkUsageImmSendBuffers, "imm_send_buffers"),
        attr<&QvNetworkUsage::savedNetworkIdElement, &QvNetworkUsage::savedNetworkIdFromPeer>(
            QV_VarNetworkUsageSavedNetworkId, "saved_network_id"),
        attr<&QvNetworkUsage::_buff_spec>(QV_VarNetworkUsageBuffSpec, "imm_send_buffers_spec"),
        attr<&QvNetworkUsage::_grps_spec>(QV_VarNetworkUsageGrpsSpec, "collective_groups_spec"));
    return t;
}

// The cast keeps the bits: an id of 2^64 - 1 goes out as -1, and networkIdFromPeer() turns it back
// into 2^64 - 1.
Element* QvNetworkUsage::networkIdElement() const {
    return Element::allocate_int64(static_cast<int64_t>(_network_id));
}

int QvNetworkUsage::networkIdFromPeer(Element* e) {
    int64_t v = 0;
    // A null element or one that gives no 64-bit integer is refused, and the id keeps its old
    // value.
    if (e == nullptr || !e->to_int64(v)) return 0;
    _network_id = static_cast<uint64_t>(v);
    return 1;
}

Element* QvNetworkUsage::savedNetworkIdElement() const {
    return Element::allocate_int64(static_cast<int64_t>(_saved_network_id));
}

// Follows the same rules as networkIdFromPeer(), but leaves _network_id alone.
int QvNetworkUsage::savedNetworkIdFromPeer(Element* e) {
    int64_t v = 0;
    if (e == nullptr || !e->to_int64(v)) return 0;
    _saved_network_id = static_cast<uint64_t>(v);
    return 1;
}

// Both ends of the range pass, 0 included. setInstances() stores any int, so a value such as -1
// stays in place until this check refuses it.
int QvNetworkUsage::verify_content() { return _instances >= 0 && _instances <= MaxInstances ? 1 : 0; }

// Overwrites out and returns it, so the call can stand inside an expression. A usage with default
// values and protocols "x" gives "network 0 context 0 protocols x instances 1 IP type 0 memory 0".
string& QvNetworkUsage::to_string(string& out) const {
    out = "network ";
    // The temporary std::string lives until the end of the statement, long enough for += to read
    // its characters.
    out += std::to_string(_network_id).c_str();
    out += " context ";
    out += std::to_string(_context_id).c_str();
    out += " protocols ";
    out += _protocols;
    out += " instances ";
    out += std::to_string(_instances).c_str();
    out += _sub == US ? " US" : " IP";
    out += " type ";
    out += std::to_string(_network_type).c_str();
    out += " memory ";
    out += std::to_string(_adapter_memory).c_str();
    return out;
}
