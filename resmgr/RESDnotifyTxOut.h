#pragma once
// Tells the master of the resource manager's node that the resource manager
// runs there (193): an empty record; no answer is read.
#include "fwork/OutboundTransAction.h"

class RESDnotifyTxOut : public OutboundTransAction {
public:
    RESDnotifyTxOut();
    ~RESDnotifyTxOut() override;

    void set_thread_control() override;
    void do_command() override;
};
