#pragma once
// 36 to the master: the framework's part records the host's version, then
// the master passes the reset on to each daemon of its node.
#include "fwork/ProtocolResetCommand.h"

class MasterProtocolResetCommand : public InProtocolResetCommand {
public:
    MasterProtocolResetCommand(QvStream& s, Machine* m) : InProtocolResetCommand(s, m) {}
    ~MasterProtocolResetCommand() override;
    void do_command() override;
};
