#pragma once
// The base of the two accounting switches (job and reservation history): one
// data object, an integer (nonzero: on), sets or clears one process flag.
// Acknowledged with 1 once applied, also when the object was not an integer,
// which changes nothing.
#include "fwork/InboundTransAction.h"

class AccountingSwitchCommand : public InboundTransAction {
public:
    AccountingSwitchCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~AccountingSwitchCommand() override;

protected:
    struct Texts {
        const char* className;  // in the routing error
        const char* resumed;
        const char* disabled;
    };
    void runSwitch(int flag, const Texts& texts);
};
