#pragma once
// A task of a node: its kind, program, arguments, resource requirements and
// its instances, in order. The node holds its tasks and a task its instances
// (one reference each).
//
// Wire form: the task (QV_TaskType 56) and each instance (QV_TaskInstanceType
// 57) travel as tagged objects inside the node's entry 34005, an array of
// tasks, and the task's entry 43006, an array of instances:
//   43001 kind (int: OTHER 0, MASTER 1)    44001 id (int)
//   43002 executable (string)              44002 state (int)
//   43003 arguments (string)               44003 machine name (string)
//   43004 resource names (string array)    44004 CPU usage (CpuUsage 34)
//   43005 resource amounts (int64 array, one per name)
//   43006 instances (array of instances)
// A node without tasks and a task without instances write no such entry, so
// their records keep their old form; a decoder that knows types 56 and 57 but
// not an entry (34005 among them) reads it and throws it away.
#include <cstdint>
#include <string>
#include <vector>

#include "job/QvResourceReq.h"
#include "job/RefVector.h"
#include "job/TaskInstance.h"
#include "job/TaskVars.h"
#include "sdo/Context.h"
#include "util/Vector.h"


class Task : public Context {
public:
    enum _task_type : int { OTHER = 0, MASTER = 1 };

    explicit Task(_task_type type = OTHER) : type_(type) {}
    ~Task() override;

    QV_Type sub_type() const override { return QV_TaskType; }
    const char* type_name() const override { return "Task"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Element::type() is the element kind: the task's kind has its own name.
    _task_type taskType() const { return type_; }
    void taskType(_task_type t) { type_ = t; }
    const std::vector<TaskInstance*>& instances() const { return instances_.items(); }
    // Tasks per node instance and the ids they were given.
    int numTasks() const { return num_tasks_; }
    void numTasks(int n) { num_tasks_ = n; }
    std::vector<int>& taskIds() { return task_ids_; }
    // Takes ti over (its one reference).
    void addInstance(TaskInstance* ti);

    // The requirement for a resource: a new name is added, a known one
    // (case as given) takes the new amount.
    void addResourceReq(const String& name, int64_t amount);
    int resourceReqCount() const { return resource_names_.size(); }
    const String& resourceName(int i) const { return resource_names_[i]; }
    int64_t resourceAmount(int i) const { return resource_amounts_[i]; }
    void resourceAmount(int i, int64_t amount) { resource_amounts_[i] = amount; }
    void clearResourceReqs() {
        resource_names_.clear();
        resource_amounts_.clear();
    }
    // The requirement of that name (case aside) in req: false when none.
    bool findResourceReq(const String& name, QvResourceReq& req) const;

    // The task's program and its arguments, as the job command file gave them.
    String executable;
    String arguments;
    // Kept on this node only (not routed): the task program, its arguments,
    // the program's size and index.
    String taskExecutable;
    String taskArguments;
    int64_t executableSize = 0;
    int executableIndex = 0;

    // All six as one value, and back.
    TaskVars taskVars() const;
    void taskVars(const TaskVars& v);

    // A peer's amounts must pair with its names.
    int verify_content() override;

private:
    Element* instancesElement() const;
    int instancesFromPeer(Element* e) { return instances_.fromElement(e); }

    _task_type type_;
    RefVector<TaskInstance> instances_;
    int num_tasks_ = 1;
    std::vector<int> task_ids_;
    Vector<String> resource_names_{0, 5};
    Vector<int64_t> resource_amounts_{0, 5};
};
