#pragma once
// Checkpoint progress of an order that came from another cluster (command
// 146), at the inbound schedd that passed the order on: the update carries
// the order's remote parameters. It is answered with one int 1 as soon as it
// has been read, then handed back towards the waiting command through the
// requesting cluster's local outbound schedd.
#include "fwork/InboundTransAction.h"

class CkptUpdateData;
class RkDaemon;

class ScheddRemoteCkptUpdateInboundTransaction : public InboundTransAction {
public:
    ScheddRemoteCkptUpdateInboundTransaction(QvStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    ~ScheddRemoteCkptUpdateInboundTransaction() override;

    void do_command() override;

    // The return data for the waiting command, sent to the requesting
    // cluster's local outbound schedd.
    static void sendCkptUpdateData(RkDaemon& d, CkptUpdateData* u);
};
