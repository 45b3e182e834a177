#pragma once
// 190 from the region manager: the heartbeat map replaces the startd's, is
// answered with 0, and starts the heartbeat timer at the map's interval.
#include "startd/InboundStartd.h"

class AdapterHeartbeatInboundTransaction : public InboundStartd {
public:
    AdapterHeartbeatInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~AdapterHeartbeatInboundTransaction() override;

    void do_command() override;
};
