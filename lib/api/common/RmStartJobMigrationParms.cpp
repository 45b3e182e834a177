#include "api/common/RmStartJobMigrationParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<RmStartJobMigrationParms>(QV_RmStartJobMigrationParmsType);
    return true;
}();

// Numbers of ours, clear of the named blocks.
constexpr QV_Specification MigrationParmsStepId = static_cast<QV_Specification>(157001);
constexpr QV_Specification MigrationParmsFromHosts = static_cast<QV_Specification>(157002);

int routeText(QvStream& s, std::string& text) {
    string t(text.c_str());
    if (!s.route(t)) return 0;
    text = t.c_str();
    return 1;
}

// A count that a decoder may use to size a list.
int routeCount(QvStream& s, int& n, size_t now) {
    n = static_cast<int>(now);
    if (!s.route(n)) return 0;
    return n >= 0 && n <= RmStartJobStepParms::MaxEntries ? 1 : 0;
}
}  // namespace

RmStartJobMigrationParms::~RmStartJobMigrationParms() = default;

const AttributeTable& RmStartJobMigrationParms::table() {
    static const AttributeTable t = AttributeTable::of<RmStartJobMigrationParms, CmdParms>(
        attr<&RmStartJobMigrationParms::StepId>(MigrationParmsStepId, "step_id"),
        attr<&RmStartJobMigrationParms::fromHosts>(MigrationParmsFromHosts, "from_hosts"));
    return t;
}

int RmStartJobMigrationParms::route_payload(QvStream& s) { return Context::route_payload(s) && routeMachines(s); }

int RmStartJobMigrationParms::routeMachines(QvStream& s) {
    const bool decoding = s.direction() == XDR_DECODE;
    int machines = 0;
    if (!routeCount(s, machines, toMachines.size())) return 0;
    if (decoding) toMachines.assign(static_cast<size_t>(machines), qvr_machine_data());
    for (qvr_machine_data& m : toMachines) {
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

int RmStartJobMigrationParms::verify_content() const {
    if (StepId.length() == 0) return 0;
    for (const qvr_machine_data& m : toMachines)
        if (m.has_task_list && m.task_count >= 0 && static_cast<int>(m.task_list.size()) != m.task_count) return 0;
    return 1;
}
