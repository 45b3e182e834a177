/*
 * Registers TaskInstance with the type registry during static initialisation and binds its id,
 * state, machine name and CPU usage to the entry ids under which a task's instances travel.
 */
#include "job/TaskInstance.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<TaskInstance>(QV_TaskInstanceType);
    return true;
}();
}  // namespace

// Instances carry no link back to their task.
TaskInstance::~TaskInstance() = default;

const AttributeTable& TaskInstance::table() {
    static const AttributeTable t = AttributeTable::of<TaskInstance, Context>(
        attr<&TaskInstance::id_>(QV_VarTaskInstanceId, "id"), attr<&TaskInstance::state_>(QV_VarTaskInstanceState, "state"),
        attr<&TaskInstance::machine_name_>(QV_VarTaskInstanceMachine, "machine"),
        attr<&TaskInstance::cpu_usage_>(QV_VarTaskInstanceCpuUsage, "cpu_usage"));
    return t;
}
