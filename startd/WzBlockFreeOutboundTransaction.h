#pragma once
// 265 to the step's schedd: a starter's block-free notice, the step id and
// the block name in one record; the schedd's int answer is read, not
// examined. Three more tries after a failure.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class WzBlockFreeOutboundTransaction : public OutboundTransAction {
public:
    WzBlockFreeOutboundTransaction(const string& step_id, const string& block_name);
    ~WzBlockFreeOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    int _retries_left = 3;
    string step_id;
    string block_name;
};
