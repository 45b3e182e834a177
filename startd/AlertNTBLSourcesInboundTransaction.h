#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "fwork/InboundTransAction.h"

class AlertNTBLSourcesInboundTransaction : public InboundTransAction {
public:
    AlertNTBLSourcesInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~AlertNTBLSourcesInboundTransaction() override;

    void do_command() override;
};
