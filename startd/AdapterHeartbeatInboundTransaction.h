#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class AdapterHeartbeatInboundTransaction : public InboundStartd {
public:
    AdapterHeartbeatInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~AdapterHeartbeatInboundTransaction() override;

    void do_command() override;
};
