#pragma once
// 22: a schedd asks for its job key range when it starts. Stands in until
// the job key sets answer it: the record is passed over, nothing answered.
#include "fwork/InboundTransAction.h"

class ScheddResetCommand : public InboundTransAction {
public:
    ScheddResetCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
