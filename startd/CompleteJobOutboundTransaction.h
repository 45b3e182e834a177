#pragma once
// 89: tells the step's starter to complete the step; no answer. A starter
// that cannot be told has its step terminated here.
#include "startd/StartdOutboundTransaction.h"

class CompleteJobOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit CompleteJobOutboundTransaction(StartdStep* step);
    ~CompleteJobOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
};
