#pragma once
// 249: a startd, or a region manager for its region's startds, fetches the
// cluster's energy coefficients. The answer is 1 and the set, 0 when the
// energy function is off, or -1 ("not ready, try later") when it is on but
// no set is loaded; a region manager also gets the S3 flag after it.
#include "resmgr/InboundColTransAction.h"

class GetEnergyCoEfficientsCommand : public InboundColTransAction {
public:
    GetEnergyCoEfficientsCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
