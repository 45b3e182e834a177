#pragma once
// Command 0: ends a connection. Its header goes out like any transaction's;
// its body is nothing but the end of the record.
#include "fwork/OutboundTransAction.h"

class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}

    // Gives the control token up: ending a connection needs no exclusion.
    void set_thread_control() override;
    // Ends the current record on the stream; on an SSL stream it then shuts
    // TLS down.
    void do_command() override;
};
