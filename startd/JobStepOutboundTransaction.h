#pragma once
// 128: hands a step to a prestarted starter (its level, then the whole job)
// and waits for the starter's int; the answer marks the step sent.
#include "startd/StartdOutboundTransaction.h"

class JobStepOutboundTransaction : public StartdOutboundTransaction {
public:
    // 0x45000080: from the startd to the starter, command 128.
    static constexpr unsigned StarterRoute = 0x45000080u;

    explicit JobStepOutboundTransaction(StartdStep* step);
    ~JobStepOutboundTransaction() override;

    void do_command() override;
    // Three more tries, none once the startd shuts down.
    int reInit(int attempt) override;

    int retryCount() const { return retry_count; }

private:
    int retry_count = 0;
    int retry_max = 3;
};
