#pragma once
// 121 from a daemon that could not write into the saved-log directory: the
// administrators are told once per configuration. No answer.
#include "fwork/InboundTransAction.h"

class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(QvStream& stream, Machine* machine);
    ~DisableSavelogCommandIn() override;
    void do_command() override;
};
