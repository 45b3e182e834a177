#pragma once
// 64: tells the step's starter to start the executable; no answer. A starter
// that cannot be told has its step vacated.
#include "startd/StartdOutboundTransaction.h"

class InitiateExecOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit InitiateExecOutboundTransaction(StartdStep* step);
    ~InitiateExecOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
};
