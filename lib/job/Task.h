#pragma once
// A task of a node: its kind and its instances, in order. The node owns its
// tasks and a task its instances.
#include <string>
#include <vector>

class TaskInstance;

class Task {
public:
    enum _task_type : int { OTHER = 0, MASTER = 1 };

    explicit Task(_task_type type = OTHER) : type_(type) {}
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    _task_type type() const { return type_; }
    void type(_task_type t) { type_ = t; }
    std::vector<TaskInstance*>& instances() { return instances_; }
    // Tasks per node instance and the ids they were given.
    int numTasks() const { return num_tasks_; }
    void numTasks(int n) { num_tasks_ = n; }
    std::vector<int>& taskIds() { return task_ids_; }
    // Takes ti over.
    void addInstance(TaskInstance* ti) { instances_.push_back(ti); }

    // The task's program and its arguments, as the job command file gave them.
    std::string executable;
    std::string arguments;

private:
    _task_type type_;
    std::vector<TaskInstance*> instances_;
    int num_tasks_ = 1;
    std::vector<int> task_ids_;
};
