#pragma once
// Drains job classes (85): a CtlParms with the class list.
#include "startd/InboundStartd.h"

class DrainClassInboundTransaction : public InboundStartd {
public:
    DrainClassInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~DrainClassInboundTransaction() override;

    void do_command() override;
};
