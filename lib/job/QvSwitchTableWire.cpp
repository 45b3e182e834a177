// The wire form of a network table: its identity and its entries as
// parallel arrays, each bounded on decode by the announced total.
#include "job/QvSwitchTable.h"
#include "sdo/AttributeTable.h"
#include "sdo/Int64Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// Binds attribute codes and names to the members that Context::route_payload carries. The w_
// arrays are bound like ordinary members, so they have to be filled before an encode and unpacked
// after a decode. The two network ids go through an accessor pair instead, because they are
// unsigned 64-bit values and travel as signed elements.
const AttributeTable& QvSwitchTable::table() {
    // Built once, on the first call, and shared by all tables after that.
    static const AttributeTable t = AttributeTable::of<QvSwitchTable, Context>(
        attr<&QvSwitchTable::networkIdElement, &QvSwitchTable::networkIdFromPeer>(QV_VarSwitchTableNetworkId,
                                                                                  "network_id"),
        attr<&QvSwitchTable::contextId>(QV_VarSwitchTableContextId, "context_id"),
        attr<&QvSwitchTable::tableId>(QV_VarSwitchTableTableId, "table_id"),
        attr<&QvSwitchTable::instance>(QV_VarSwitchTableInstance, "instance"),
        attr<&QvSwitchTable::jobKey>(QV_VarSwitchTableJobKey, "job_key"),
        attr<&QvSwitchTable::jobStepId>(QV_VarSwitchTableJobStepId, "job_step_id"),
        attr<&QvSwitchTable::protocol>(QV_VarSwitchTableProtocol, "protocol"),
        attr<&QvSwitchTable::isUserSpace>(QV_VarSwitchTableIsUserSpace, "is_user_space"),
        attr<&QvSwitchTable::jobMode>(QV_VarSwitchTableJobMode, "job_mode"),
        attr<&QvSwitchTable::isIPv4>(QV_VarSwitchTableIsIPv4, "is_ipv4"),
        attr<&QvSwitchTable::networkType>(QV_VarSwitchTableNetworkType, "network_type"),
        attr<&QvSwitchTable::immediateSendBuffers>(QV_VarSwitchTableImmSendBuffers, "imm_send_buffers"),
        attr<&QvSwitchTable::immediateSendBuffSpec>(QV_VarSwitchTableImmSendBuffSpec, "imm_send_buffers_spec"),
        attr<&QvSwitchTable::collectiveGroups>(QV_VarSwitchTableCollectiveGroups, "collective_groups"),
        attr<&QvSwitchTable::collectiveGrpsSpec>(QV_VarSwitchTableCollectiveGrpsSpec, "collective_groups_spec"),
        attr<&QvSwitchTable::savedNwidElement, &QvSwitchTable::savedNwidFromPeer>(QV_VarSwitchTableSavedNwid,
                                                                                  "saved_network_id"),
        attr<&QvSwitchTable::w_total>(QV_VarSwitchTableTotalTasks, "total_tasks"),
        attr<&QvSwitchTable::w_task_ids>(QV_VarSwitchTableTaskIds, "task_ids"),
        attr<&QvSwitchTable::w_switch_nodes>(QV_VarSwitchTableSwitchNodes, "switch_nodes"),
        attr<&QvSwitchTable::w_windows>(QV_VarSwitchTableWindows, "windows"),
        attr<&QvSwitchTable::w_window_indexes>(QV_VarSwitchTableWindowIndexes, "window_indexes"),
        attr<&QvSwitchTable::w_logical_ids>(QV_VarSwitchTableLogicalIds, "logical_ids"),
        attr<&QvSwitchTable::w_lmcs>(QV_VarSwitchTableLmcs, "lmcs"),
        attr<&QvSwitchTable::w_ports>(QV_VarSwitchTablePortNumbers, "port_numbers"),
        attr<&QvSwitchTable::w_preempted>(QV_VarSwitchTablePreemptedResources, "preempted_resources"),
        attr<&QvSwitchTable::w_memory>(QV_VarSwitchTableUsedMemory, "used_memory"),
        attr<&QvSwitchTable::w_drivers>(QV_VarSwitchTableDeviceDrivers, "device_drivers"),
        attr<&QvSwitchTable::w_addresses>(QV_VarSwitchTableInterfaceAddresses, "interface_addresses"));
    return t;
}

// The cast keeps all 64 bits: an id with its top bit set travels as a negative number, for example
// 0xFFFFFFFFFFFFFFFF as -1, and the cast in networkIdFromPeer turns it back.
Element* QvSwitchTable::networkIdElement() const { return Element::allocate_int64(static_cast<int64_t>(networkId)); }

// Returns 0 and leaves networkId as it was when the element is null or does not convert to an
// integer.
int QvSwitchTable::networkIdFromPeer(Element* e) {
    int64_t v = 0;
    if (e == nullptr || !e->to_int64(v)) return 0;
    networkId = static_cast<uint64_t>(v);
    return 1;
}

Element* QvSwitchTable::savedNwidElement() const { return Element::allocate_int64(static_cast<int64_t>(savedNwid)); }

// Same contract as networkIdFromPeer: savedNwid changes only after a successful conversion.
int QvSwitchTable::savedNwidFromPeer(Element* e) {
    int64_t v = 0;
    if (e == nullptr || !e->to_int64(v)) return 0;
    savedNwid = static_cast<uint64_t>(v);
    return 1;
}

// Splits the entries into the parallel arrays under the read lock, so the total and the arrays
// describe one state of the table. It adds to the arrays without emptying them; route_payload has
// to clear them first, or 3 entries sent twice would travel as 6.
void QvSwitchTable::toWire() {
    READ_LOCK(_lock, "Switch Table Lock");
    w_total = _total_tasks;
    for (const QvSwitchTableEntry& e : _entries) {
        // Index i has to mean the same entry in every array, so each pass inserts exactly one
        // value into each of them. A new per-entry field needs its insert here, its length check
        // and its copy in fromWire, and its clear in route_payload.
        w_task_ids.insert(e.task_id);
        w_switch_nodes.insert(e.switch_node);
        w_windows.insert(e.adapter_window);
        w_window_indexes.insert(e.adapter_window_index);
        w_logical_ids.insert(e.logical_id);
        w_lmcs.insert(e.lmc);
        w_ports.insert(e.port_number);
        w_preempted.insert(e.preempted_resource);
        w_memory.insert(static_cast<int64_t>(e.used_memory));
        w_drivers.insert(e.device_driver);
        w_addresses.insert(e.interface_address);
    }
    RELEASE_LOCK(_lock, "Switch Table Lock");
}

// Rebuilds the entries from the decoded arrays. Everything is checked before sizeFor, so a refused
// message returns 0 with the entries untouched.
int QvSwitchTable::fromWire() {
    // The task ids set the entry count that the other arrays have to match.
    const int n = w_task_ids.size();
    // The total comes from the peer and sizes the table, hence the bounds. Fewer entries than the
    // total are accepted: a total of 8 with 5 entries passes, 8 with 9 does not.
    int ok = w_total >= 0 && w_total <= MaxTotalTasks && n <= w_total;
    // One array of another length refuses the whole message; the loop below indexes all of them up
    // to n and would run past a shorter one.
    for (int len : {w_switch_nodes.size(), w_windows.size(), w_window_indexes.size(), w_logical_ids.size(),
                    w_lmcs.size(), w_ports.size(), w_preempted.size(), w_memory.size(), w_drivers.size(),
                    w_addresses.size()})
        if (len != n) ok = 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: a network table of %d tasks with %d entries is refused.\n", __PRETTY_FUNCTION__,
                 w_total, n);
        return 0;
    }
    sizeFor(w_total);
    for (int i = 0; i < n; ++i) {
        QvSwitchTableEntry e;
        e.task_id = w_task_ids[i];
        e.switch_node = w_switch_nodes[i];
        e.adapter_window = w_windows[i];
        e.adapter_window_index = w_window_indexes[i];
        e.logical_id = w_logical_ids[i];
        e.lmc = w_lmcs[i];
        e.port_number = w_ports[i];
        e.preempted_resource = w_preempted[i];
        e.used_memory = static_cast<uint64_t>(w_memory[i]);
        e.device_driver = w_drivers[i];
        e.interface_address = w_addresses[i];
        addEntry(e);
    }
    return 1;
}

// Runs one encode or decode through the shared w_ arrays. _wire_lock is held for the whole call
// because two transfers of the same table would mix their entries in those arrays. On encode,
// toWire takes _lock while _wire_lock is held, so code that needs both must take them in that
// order.
int QvSwitchTable::route_payload(QvStream& s) {
    std::lock_guard<std::mutex> g(_wire_lock);
    auto clearWire = [this] {
        w_total = 0;
        for (Vector<int>* v : {&w_task_ids, &w_switch_nodes, &w_windows, &w_window_indexes, &w_logical_ids, &w_lmcs,
                               &w_ports, &w_preempted})
            v->clear();
        w_memory.clear();
        w_drivers.clear();
        w_addresses.clear();
    };
    // Starts from empty arrays, whatever the last use left.
    clearWire();
    int rc;
    if (s.direction() == XDR_ENCODE) {
        toWire();
        rc = Context::route_payload(s);
    } else if (s.direction() == XDR_DECODE) {
        rc = Context::route_payload(s);
        // The arrays are unpacked only after the whole payload has arrived; a failed transfer
        // never reaches fromWire.
        if (rc) rc = fromWire();
    } else {
        // Any other direction moves no data and counts as success.
        rc = 1;
    }
    // Frees the entries' second copy, on failure as well as on success.
    clearWire();
    return rc;
}

// Overwrites the table's KTB block with the caller's bytes. The size must equal KtbBlockSize
// exactly, since that many bytes are read from data; on a mismatch or a null pointer nothing is
// written and the result is false.
bool QvSwitchTable::ktbData(const void* data, int size) {
    unsigned char* b = ktbBlock();
    if (b == nullptr || data == nullptr || size != KtbBlockSize) return false;
    WRITE_LOCK(_lock, "Switch Table Lock");
    std::memcpy(b, data, KtbBlockSize);
    RELEASE_LOCK(_lock, "Switch Table Lock");
    return true;
}
