#pragma once
// The API listener of a job told about its step; when the listener's
// machine is one of the step's, the end of the notice removes the step
// there by force.
#include "schedd/NvxEventOutboundTransaction.h"

class APINotifyOutboundTransaction : public NvxEventOutboundTransaction {
public:
    APINotifyOutboundTransaction(ScheddStep* ss, RkDaemon& d) : NvxEventOutboundTransaction(ss, d) {}
    ~APINotifyOutboundTransaction() override;
};
