#pragma once
// An outside scheduler's start of a step: the step id, whether the startd
// enforces the wall clock limit, and the resources the scheduler chose
// (machines with their tasks and CPUs, and the networks).
#include <cstdint>
#include <string>
#include <vector>

#include "api/common/CmdParms.h"

enum qvr_network_mode : int { QVR_IP_MODE = 0, QVR_US_MODE = 1 };
enum qvr_network_type : int { QVR_SWITCH_NETWORK = 0, QVR_ETHERNET_NETWORK = 1, QVR_MULTILINK_NETWORK = 2 };

struct qvr_task_data {
    int task_id = 0;
    std::vector<int> cpu_list;
};

struct qvr_machine_data {
    std::string machine_name;
    int task_count = 0;
    // Absent (the ids and CPUs are not given) or task_count entries.
    bool has_task_list = false;
    std::vector<qvr_task_data> task_list;
};

struct qvr_network_usage {
    uint64_t network_id = 0;
    int instances = 0;
    int window_count = 0;
    int adapter_memory = 0;
    std::string protocol;
    int mode = QVR_IP_MODE;
    int network_type = QVR_SWITCH_NETWORK;
    int collective_groups = 0;
    int imm_send_buffers = 0;
    int endpoints = 0;
};

struct qvr_job_step_resouce {
    std::vector<qvr_machine_data> machine_list;
    std::vector<qvr_network_usage> network_usage_list;
};

class RmStartJobStepParms : public CmdParms {
public:
    // Bounds a decoded assignment must keep.
    static constexpr int MaxEntries = 65536;
    static constexpr int MaxCpu = 1024;

    RmStartJobStepParms() : CmdParms(CMD_FROM_USER) {}
    ~RmStartJobStepParms() override;

    QV_Type sub_type() const override { return QV_RmStartJobStepParmsType; }
    const char* type_name() const override { return "RmStartJobStepParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    // The attributes, then the assignment in a fixed order.
    int route_payload(QvStream& s) override;

    // 1 when the parameters hang together: a step id, and task lists as
    // long as their counts. What the assignment names is the receiver's to
    // check.
    int verify_content() const;

    string StepId;
    int startdEnforceWallClock = 0;
    qvr_job_step_resouce* getResource() { return &resource_; }
    void freeResource() { resource_ = qvr_job_step_resouce(); }

    // The machine records in their fixed order, also those of a migration.
    static int routeMachineList(QvStream& s, std::vector<qvr_machine_data>& machines);
    // True when every task list given is as long as its count.
    static bool taskListsMatch(const std::vector<qvr_machine_data>& machines);

private:
    int routeResource(QvStream& s);
    qvr_job_step_resouce resource_;
};
