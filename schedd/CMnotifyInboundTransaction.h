#pragma once
// A new central manager: its host name; no answer. The process's queue is pointed at
// it and the schedd's machine record goes to it. Runs under the
// configuration write lock.
#include "fwork/InboundTransAction.h"
#include "schedd/ConfigWriteSwap.h"
#include "util/String.h"

class CMnotifyInboundTransaction : public InboundTransAction {
public:
    CMnotifyInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~CMnotifyInboundTransaction() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    string central_manager;
    ConfigWriteSwap lock_;
};
