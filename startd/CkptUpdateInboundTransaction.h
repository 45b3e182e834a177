#pragma once
// A base of the startd's handlers; it keeps the framework's filter.
#include "fwork/InboundTransAction.h"

class CkptUpdateInboundTransaction : public InboundTransAction {
public:
    CkptUpdateInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~CkptUpdateInboundTransaction() override;
};
