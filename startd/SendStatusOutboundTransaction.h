#pragma once
// 63 from the startd to the schedd of the step's job: this machine's status
// of the step, with the step's cumulative usages once it has terminated.
// Its destruction, not its success, does the follow-up work of the status
// it carried.
#include "startd/HierarchicalOutboundTransaction.h"

class SendStatusOutboundTransaction : public HierarchicalOutboundTransaction {
public:
    // msg_prefix "STATUS_SEND", route word 0x4200003F; the creator gives it
    // its status and queues it.
    explicit SendStatusOutboundTransaction(StartdStep* step);
    ~SendStatusOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    int purge_command_port = -1;
};
