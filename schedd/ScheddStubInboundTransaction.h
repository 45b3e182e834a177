#pragma once
// The handler of a command the schedd registers but does not serve yet: it
// logs the command, skips its record and answers 0, so that its sender never
// waits for an answer that does not come.
#include "fwork/InboundTransAction.h"

class ScheddStubInboundTransaction : public InboundTransAction {
public:
    ScheddStubInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ScheddStubInboundTransaction() override;
    void do_command() override;
};
