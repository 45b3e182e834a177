#pragma once
// What a task runs: its program and arguments, the task program and its
// arguments, the program's size and its index among the job's executables.
// The schedd keeps a step's master task values aside while a reparsed job
// command file replaces the step's variables, and puts them back after.
#include <cstdint>

#include "util/String.h"

class TaskVars {
public:
    TaskVars() = default;

    String executable;
    String exec_args;
    String task_executable;
    String task_exec_args;
    int64_t exe_size = 0;
    int exe_index = 0;
};
