#pragma once
// Purge (71) from the control command: one control parameters object naming
// the machines. The sender is checked before anything is answered, and the
// answer is the result: 1 when the machines were purged, 0 when the request
// was refused or could not be read.
#include "fwork/InboundTransAction.h"

class CtlParms;

class ControlInboundTransaction : public InboundTransAction {
public:
    ControlInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlInboundTransaction() override;
    void do_command() override;

private:
    // 0 when the sender may purge; the refusal is logged.
    int checkSender();

    CtlParms* ctl_parms = nullptr;
};
