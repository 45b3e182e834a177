#pragma once
// A step's compute block is free: the notice to the central manager, tried
// at most six times.
#include "fwork/OutboundTransAction.h"

class WzBlockFreeOutboundTransaction : public OutboundTransAction {
public:
    WzBlockFreeOutboundTransaction(const string& stepId, const string& blockName);
    ~WzBlockFreeOutboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempt) override;

    const string& stepId() const { return step_id; }
    const string& blockName() const { return block_name; }

private:
    int retry_count = 0;
    int retry_max = 5;
    string step_id;
    string block_name;
};
