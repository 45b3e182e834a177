#pragma once
// 169 to the central manager: whether a startd and a schedd run on this
// node (two XDR ints); no answer is read. A failed send is queued again
// (the frame's default): the central manager may not listen yet.
#include "fwork/OutboundTransAction.h"

class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd_runs, int schedd_runs);
    ~SendCMDaemonsRunsHereOutboundTransaction() override;
    void do_command() override;

    int startd_runs;
    int schedd_runs;
};
