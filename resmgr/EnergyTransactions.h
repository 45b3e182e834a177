#pragma once
// Energy tags and coefficients: the tag query (247) and removal (248) of
// the users' commands, and the coefficients a startd or a region manager
// fetches (249). Until the energy work is built the query answers only its
// ending integer, a removal fails (-1), and 249 answers "energy off" with,
// toward a region manager, the S3 flag.
#include "resmgr/InboundColTransAction.h"
#include "fwork/UserCommand.h"

class QueryEnergyTags : public UserCommand {
public:
    QueryEnergyTags(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class RmDeleteETagCmdInboundTransaction : public InboundTransAction {
public:
    RmDeleteETagCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class GetEnergyCoEfficientsCommand : public InboundColTransAction {
public:
    GetEnergyCoEfficientsCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// Whether the named machine is one of the region managers of its region.
bool isRegionManager(const char* name);
