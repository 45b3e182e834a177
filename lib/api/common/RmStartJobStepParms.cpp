/*
 * Moves a step start over a stream: the table's attributes, then the machine records, then the
 * networks. The same routines serve both directions, since a route call either writes a variable
 * or fills it; a decoder sizes each list from the count in front of it and then walks it. The
 * records carry no field tags, so the order of the route calls is the format.
 */
#include "api/common/RmStartJobStepParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<RmStartJobStepParms>(QV_RmStartJobStepParmsType);
    return true;
}();

// The text passes through the stream's own string type by way of c_str(), so it ends at the first
// null byte.
int routeText(QvStream& s, std::string& text) {
    string t(text.c_str());
    if (!s.route(t)) return 0;
    text = t.c_str();
    return 1;
}

// A count that a decoder may use to size a list.
int routeCount(QvStream& s, int& n, size_t now) {
    // An encoder sends the list's size; on decode the route call overwrites n with the peer's
    // number, and now has no effect.
    n = static_cast<int>(now);
    if (!s.route(n)) return 0;
    // The bound is checked before a caller's assign allocates anything: 65536 passes, while 65537
    // and -1 fail the whole record.
    return n >= 0 && n <= RmStartJobStepParms::MaxEntries ? 1 : 0;
}
}  // namespace

RmStartJobStepParms::~RmStartJobStepParms() = default;

const AttributeTable& RmStartJobStepParms::table() {
    static const AttributeTable t = AttributeTable::of<RmStartJobStepParms, CmdParms>(
        attr<&RmStartJobStepParms::StepId>(QV_VarRmStartJobStepParmsStepId, "step_id"),
        attr<&RmStartJobStepParms::startdEnforceWallClock>(QV_VarRmStartJobStepParmsStartdEnforceWallClock,
                                                           "startd_enforce_wall_clock"));
    return t;
}

int RmStartJobStepParms::route_payload(QvStream& s) { return Context::route_payload(s) && routeResource(s); }

int RmStartJobStepParms::routeResource(QvStream& s) {
    const bool decoding = s.direction() == XDR_DECODE;
    if (!routeMachineList(s, resource_.machine_list)) return 0;
    int networks = 0;
    if (!routeCount(s, networks, resource_.network_usage_list.size())) return 0;
    if (decoding) resource_.network_usage_list.assign(static_cast<size_t>(networks), qvr_network_usage());
    for (qvr_network_usage& n : resource_.network_usage_list) {
        // The unsigned id travels through a signed 64-bit variable and is cast back after the
        // route, so the bits are kept even above the signed range.
        int64_t id = static_cast<int64_t>(n.network_id);
        if (!s.route(id) || !s.route(n.instances) || !s.route(n.window_count) || !s.route(n.adapter_memory) ||
            !routeText(s, n.protocol) || !s.route(n.mode) || !s.route(n.network_type) ||
            !s.route(n.collective_groups) || !s.route(n.imm_send_buffers) || !s.route(n.endpoints))
            return 0;
        n.network_id = static_cast<uint64_t>(id);
    }
    return 1;
}

int RmStartJobStepParms::routeMachineList(QvStream& s, std::vector<qvr_machine_data>& machines) {
    const bool decoding = s.direction() == XDR_DECODE;
    int count = 0;
    if (!routeCount(s, count, machines.size())) return 0;
    if (decoding) machines.assign(static_cast<size_t>(count), qvr_machine_data());
    for (qvr_machine_data& m : machines) {
        // The flag crosses as an int, where nonzero means true. The task count below is routed
        // whether or not it is set, so the layout does not depend on it.
        int has = m.has_task_list ? 1 : 0;
        if (!routeText(s, m.machine_name) || !s.route(m.task_count) || !s.route(has)) return 0;
        m.has_task_list = has != 0;
        int tasks = 0;
        if (!routeCount(s, tasks, m.task_list.size())) return 0;
        if (decoding) m.task_list.assign(static_cast<size_t>(tasks), qvr_task_data());
        for (qvr_task_data& t : m.task_list) {
            int cpus = 0;
            if (!s.route(t.task_id) || !routeCount(s, cpus, t.cpu_list.size())) return 0;
            if (decoding) t.cpu_list.assign(static_cast<size_t>(cpus), 0);
            for (int& c : t.cpu_list)
                if (!s.route(c)) return 0;
        }
    }
    return 1;
}

bool RmStartJobStepParms::taskListsMatch(const std::vector<qvr_machine_data>& machines) {
    // A machine whose flag is off is skipped whatever its count says; with the flag on, a count of
    // 2 and one entry fails the whole list.
    for (const qvr_machine_data& m : machines)
        if (m.has_task_list && m.task_count >= 0 && static_cast<int>(m.task_list.size()) != m.task_count)
            return false;
    return true;
}

int RmStartJobStepParms::verify_content() const {
    if (StepId.length() == 0) return 0;
    return taskListsMatch(resource_.machine_list) ? 1 : 0;
}
