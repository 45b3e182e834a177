#pragma once
// 75 ("OpenStream") from a child startd: the connection it opens and keeps
// for the step's traffic up the tree. Nothing is read or answered.
#include "fwork/InboundTransAction.h"

class OpenStreamInboundTransaction : public InboundTransAction {
public:
    OpenStreamInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~OpenStreamInboundTransaction() override;

    void do_command() override;
};
