/*
 * Registers Task with the type registry, binds its routed members to their entry ids and keeps its
 * resource requirements. Resource names and amounts live in two parallel lists, so index i in one
 * belongs to index i in the other, and they also travel as separate entries. That is why a
 * received task has its pairing checked by verify_content. The instances go through
 * instancesElement and instancesFromPeer instead of being bound directly.
 */
#include "job/Task.h"

#include <strings.h>

#include "job/TaskInstance.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The initialiser exists for its side effect: the type is installed during static initialisation.
const bool installed = [] {
    TypeRegistry::install<Task>(QV_TaskType);
    return true;
}();
}  // namespace

Task::~Task() = default;

// Members not listed here, such as num_tasks_, task_ids_ and taskExecutable, do not travel.
const AttributeTable& Task::table() {
    static const AttributeTable t = AttributeTable::of<Task, Context>(
        attr<&Task::type_>(QV_VarTaskType, "type"), attr<&Task::executable>(QV_VarTaskExecutable, "executable"),
        attr<&Task::arguments>(QV_VarTaskArguments, "arguments"),
        attr<&Task::resource_names_>(QV_VarTaskResourceNames, "resource_names"),
        attr<&Task::resource_amounts_>(QV_VarTaskResourceAmounts, "resource_amounts"),
        attr<&Task::instancesElement, &Task::instancesFromPeer>(QV_VarTaskInstances, "instances"));
    return t;
}

// Must mirror the setter below: a field added to TaskVars needs a line in both.
TaskVars Task::taskVars() const {
    TaskVars v;
    v.executable = executable;
    v.exec_args = arguments;
    v.task_executable = taskExecutable;
    v.task_exec_args = taskArguments;
    v.exe_size = executableSize;
    v.exe_index = executableIndex;
    return v;
}

void Task::taskVars(const TaskVars& v) {
    executable = v.executable;
    arguments = v.exec_args;
    taskExecutable = v.task_executable;
    taskArguments = v.task_exec_args;
    executableSize = v.exe_size;
    executableIndex = v.exe_index;
}

void Task::addInstance(TaskInstance* ti) { instances_.append(ti); }

void Task::addResourceReq(const String& name, int64_t amount) {
    // After ("cpu", 2) and ("cpu", 4) there is one entry with amount 4; "CPU" would be appended as
    // a second entry.
    for (int i = 0; i < resource_names_.size(); ++i) {
        if (resource_names_[i] == name) {
            resource_amounts_[i] = amount;
            return;
        }
    }
    resource_names_.insert(name);
    resource_amounts_.insert(amount);
}

bool Task::findResourceReq(const String& name, QvResourceReq& req) const {
    // The first match wins; req is untouched when nothing matches.
    for (int i = 0; i < resource_names_.size() && i < resource_amounts_.size(); ++i) {
        if (strcasecmp(resource_names_[i].data(), name.data()) == 0) {
            req = QvResourceReq(resource_names_[i], resource_amounts_[i]);
            return true;
        }
    }
    return false;
}

Element* Task::instancesElement() const { return instances_.size() == 0 ? nullptr : instances_.toElement(); }

int Task::verify_content() { return resource_names_.size() == resource_amounts_.size() ? 1 : 0; }
