#pragma once
// 258 from this daemon to itself: wake (or suspend) the listed nodes through
// the same handler as every other power mode request.
#include "fwork/OutboundTransAction.h"
#include "resmgr/PowerOperation.h"
#include "util/String.h"
#include "util/Vector.h"

class ChangePowerModeLocalTransaction : public OutboundTransAction {
public:
    ChangePowerModeLocalTransaction(int powerstate, const Vector<string>& hosts);
    void set_thread_control() override;
    void do_command() override;

    int _powerstate;
    Vector<string> _hostlist{0, 5};
};
