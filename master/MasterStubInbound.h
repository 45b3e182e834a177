#pragma once
// The master's inbound transactions whose handling comes later: each logs
// the command and its sender, skips the rest of the record, answers nothing
// and fails. A stub never answers an integer: 0 would read as "accepted" to
// the senders of 71 and 13.
#include "fwork/InboundTransAction.h"

class MasterStubInbound : public InboundTransAction {
public:
    MasterStubInbound(QvStream& stream, Machine* machine, int command, const char* name, bool daemons_only = false);
    ~MasterStubInbound() override;
    void do_command() override;

private:
    int command_;
    const char* name_;
    bool daemons_only_;
};

// One class per table entry, so that every command has its own driver.
template <int Command>
class MasterStub : public MasterStubInbound {
public:
    MasterStub(QvStream& stream, Machine* machine);
};
