#pragma once
// ScheddReset (22) to the central manager: an empty record, no answer.
#include "fwork/OutboundTransAction.h"

class ResetCMOutboundTransaction : public OutboundTransAction {
public:
    ResetCMOutboundTransaction();
    ~ResetCMOutboundTransaction() override;
    void do_command() override;
};
