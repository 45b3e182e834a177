#pragma once
// The schedd's hierarchical job command: a failed delivery comes back as a
// change of the step on each machine that failed.
#include "job/HierJobCmd.h"

class ScheddJobCmd : public HierJobCmd {
public:
    ScheddJobCmd() = default;
    ScheddJobCmd(const string& step_id, int command, time_t dispatch_time)
        : HierJobCmd(step_id, command, dispatch_time) {}
    ~ScheddJobCmd() override;

    // The framework's creation function for job commands in the schedd.
    static HierJobCmd* allocScheddJobCmd() { return new ScheddJobCmd(); }
    void reportFailure(QvMachine* reported_from) override;
};
