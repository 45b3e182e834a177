#pragma once
// 219: a signal order for a step's starter, carrying the step id as text
// (it holds no step); no answer. Three more tries.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class SignalJobOutboundTransaction : public OutboundTransAction {
public:
    // sig null: no signal number (0 and signal_flag 0 go out).
    SignalJobOutboundTransaction(int* sig, const string& step_id, int command, int kill_OK);
    ~SignalJobOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    int _retries_left = 3;
    int signal_to_starter;
    string step_id;
    int command;
    int kill_OK;
    int signal_flag;
};
