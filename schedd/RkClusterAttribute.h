#pragma once
// A scale-across step's data for one cluster: its machines there, the step's
// state and dispatch time in that cluster, and the job and credential maps the
// cluster sent back (each held by one reference, null when absent).
#include <ctime>

#include "job/QvClusterAttribute.h"
#include "job/Step.h"

class RkClusterAttribute : public QvClusterAttribute {
public:
    RkClusterAttribute() = default;
    ~RkClusterAttribute() override;

    const char* type_name() const override { return "RkClusterAttribute"; }

    Context* clusterJobMap() const { return cluster_job_map; }
    void clusterJobMap(Context* m);
    Context* clusterCredMap() const { return cluster_cred_map; }
    void clusterCredMap(Context* m);

    Step::state_code _state = Step::STATE_IDLE;
    time_t dispatch_time = 0;

private:
    Context* cluster_job_map = nullptr;
    Context* cluster_cred_map = nullptr;
};
