#pragma once
// RemoveMovedJobCmd (144) to a moved job's old schedd: the job id and the
// move's return code (0: the job lives in the other cluster now, remove the
// copy; anything else: let it go on). The answer 1 is the only success.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveMovedJobOutboundTransaction(const string& job_id, int return_code);
    ~RemoveMovedJobOutboundTransaction() override;

    void do_command() override;
    // Six deliveries in all, then the order is given up with a line.
    int reInit(int attempt) override;

    static constexpr int RetryMax = 5;

private:
    string job_id;
    int return_code;
    int retry_count = 0;
    int retry_max = RetryMax;
    bool answered = false;
};
