#pragma once
// One instance of a task, with the CPUs it is given on its machine.
#include "job/CpuUsage.h"

class TaskInstance {
public:
    explicit TaskInstance(int id = 0) : id_(id) {}

    int id() const { return id_; }
    CpuUsage& cpuUsage() { return cpu_usage_; }

private:
    int id_;
    CpuUsage cpu_usage_;
};
