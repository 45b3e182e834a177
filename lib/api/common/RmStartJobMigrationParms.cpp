/*
 * Sends a migration as the table's two attributes, step id and departure hosts, followed by the
 * arrival machines. The record layout and the list check are those of RmStartJobStepParms, so a
 * change there also changes what this type sends and accepts.
 */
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
}  // namespace

RmStartJobMigrationParms::~RmStartJobMigrationParms() = default;

const AttributeTable& RmStartJobMigrationParms::table() {
    static const AttributeTable t = AttributeTable::of<RmStartJobMigrationParms, CmdParms>(
        attr<&RmStartJobMigrationParms::StepId>(MigrationParmsStepId, "step_id"),
        attr<&RmStartJobMigrationParms::fromHosts>(MigrationParmsFromHosts, "from_hosts"));
    return t;
}

// The && stops at the first failure, so the machines are routed only once the attributes went
// through; sender and receiver depend on this order.
int RmStartJobMigrationParms::route_payload(QvStream& s) { return Context::route_payload(s) && routeMachines(s); }

int RmStartJobMigrationParms::routeMachines(QvStream& s) {
    return RmStartJobStepParms::routeMachineList(s, toMachines);
}

int RmStartJobMigrationParms::verify_content() const {
    if (StepId.length() == 0) return 0;
    return RmStartJobStepParms::taskListsMatch(toMachines) ? 1 : 0;
}
