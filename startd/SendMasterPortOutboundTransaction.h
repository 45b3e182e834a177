#pragma once
// Command 163 to a step's starter: the master task's port and host. Nothing
// is answered; a starter that cannot be reached gets its step vacated.
#include "startd/StartdOutboundTransaction.h"
#include "util/String.h"

class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
public:
    SendMasterPortOutboundTransaction(StartdStep* step, int port, const string& master);
    ~SendMasterPortOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    int _port;
    string _master;
};
