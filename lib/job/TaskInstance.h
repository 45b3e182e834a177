#pragma once
// One instance of a task: its id, its state, the machine it runs on (by
// name) and the CPUs it is given there. Its wire form is in Task.h.
#include "job/CpuUsage.h"
#include "sdo/Context.h"

class TaskInstance : public Context {
public:
    explicit TaskInstance(int id = 0) : id_(id) {}
    ~TaskInstance() override;

    QV_Type sub_type() const override { return QV_TaskInstanceType; }
    const char* type_name() const override { return "TaskInstance"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int id() const { return id_; }
    void id(int i) { id_ = i; }
    int state() const { return state_; }
    void state(int s) { state_ = s; }
    // Empty while the instance has no machine.
    const String& machineName() const { return machine_name_; }
    void machineName(const String& n) { machine_name_ = n; }
    CpuUsage& cpuUsage() { return cpu_usage_; }

private:
    int id_;
    int state_ = 0;
    String machine_name_;
    CpuUsage cpu_usage_;
};
