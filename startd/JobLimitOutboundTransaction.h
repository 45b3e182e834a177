#pragma once
// 78: sends a CPU limit to the step's starter: its type, then the limit as a
// data object; no answer. Three more tries, none once the startd shuts down.
#include "job/QvLimit.h"
#include "startd/StartdOutboundTransaction.h"

class JobLimitOutboundTransaction : public StartdOutboundTransaction {
public:
    JobLimitOutboundTransaction(StartdStep* step, int limit_type, const QvLimit& limit);
    ~JobLimitOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    QvLimit limit;
    int limit_type;
    int retry_count = 0;
    int retry_max = 3;
};
