#pragma once
// Energy tags and coefficients: the tag query (247) and removal (248) of
// the users' commands, and the coefficients a startd or a region manager
// fetches (249).
#include "fwork/UserCommand.h"
#include "resmgr/GetEnergyCoEfficientsCommand.h"
#include "resmgr/RmDeleteETagCmdInboundTransaction.h"

class QueryParms;

// 247: the request's QueryParms, answered with the count and the tags
// (highest frequency first), or -2 while the energy function is off; the
// ending integer closes both. A request that cannot be read gets the ending
// integer alone.
class QueryEnergyTags : public UserCommand {
public:
    static constexpr RouteFlag_t AnswerRoute = 0xC10000F7u;
    QueryEnergyTags(QvStream& s, Machine* m) : UserCommand(s, m) {}
    ~QueryEnergyTags() override;
    void set_thread_control() override;
    void do_command() override;
    int validateFailure() override;

private:
    void dropParms();
    QueryParms* QObjPtr = nullptr;
};

// Whether the named machine is one of the region managers of its region.
bool isRegionManager(const char* name);
