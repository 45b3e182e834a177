#pragma once
// Every command the stand-in takes, on its negotiator and collector ports
// alike: the command number picks what is read and answered. CmCommand<N>
// is what the command table makes for number N.
#include <string>

#include "fwork/InboundTransAction.h"

class CmInbound : public InboundTransAction {
public:
    // More nodes than any cluster has: a count beyond it is bad input.
    static constexpr int MaxPowerNodes = 100000;

    CmInbound(QvStream& s, Machine* m, int command) : InboundTransAction(s, m), command_(command) {}
    void do_command() override;

private:
    std::string peer() const;
    void jobNew();
    void stepNotice();
    void scheddInfo();
    void fairShare();
    void countedBytes(bool answer);
    void machinesForwarded();
    void stepLimit();
    void holdRequest();
    void powerStates();
    // The master's control entries: journalled, acted on never.
    void masterControl();
    void answer(int ack, const std::string& id, const std::string& detail = std::string());

    int command_;
};

template <int N>
class CmCommand : public CmInbound {
public:
    CmCommand(QvStream& s, Machine* m) : CmInbound(s, m, N) {}
};
