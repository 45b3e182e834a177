#pragma once
// A starter fetches its step's spooled executable: a status record (1: the
// file follows, 0: none), then the file.
#include "fwork/InboundTransAction.h"
#include "util/String.h"

class SendExecutableInboundTransaction : public InboundTransAction {
public:
    SendExecutableInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~SendExecutableInboundTransaction() override;

    void do_command() override;

private:
    string sid;
};
