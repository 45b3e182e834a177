#pragma once
// A new resource manager: its host name; no answer. The process's queue is pointed at
// it and the schedd's machine record goes to it. Runs under the
// configuration write lock.
#include "fwork/InboundTransAction.h"
#include "schedd/ConfigWriteSwap.h"
#include "util/String.h"

class RESDnotifyInboundTransaction : public InboundTransAction {
public:
    RESDnotifyInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~RESDnotifyInboundTransaction() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    string resource_manager;
    ConfigWriteSwap lock_;
};
