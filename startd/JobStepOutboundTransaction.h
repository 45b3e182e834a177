#pragma once
// Command 128 to a prestarted starter: the step's level in the tree and its
// job. The starter's answer marks the step as sent.
#include "startd/StartdOutboundTransaction.h"

class JobStepOutboundTransaction : public StartdOutboundTransaction {
public:
    static constexpr RouteFlag_t JobStepRoute = 0x45000080;

    explicit JobStepOutboundTransaction(StartdStep* step);
    ~JobStepOutboundTransaction() override;

    void do_command() override;
    // Three more tries, none while the startd shuts down.
    int reInit(int attempt) override;

private:
    int retry_count = 0;
    int retry_max = 3;
};
