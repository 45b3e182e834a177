#pragma once
// Energy tags and coefficients: the tag query (247) and removal (248) of
// the users' commands, and the coefficients a startd or a region manager
// fetches (249).
#include "fwork/UserCommand.h"
#include "resmgr/GetEnergyCoEfficientsCommand.h"
#include "resmgr/RmDeleteETagCmdInboundTransaction.h"

class QueryEnergyTags : public UserCommand {
public:
    QueryEnergyTags(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// Whether the named machine is one of the region managers of its region.
bool isRegionManager(const char* name);
