#pragma once
// A hold request to the central manager, tried at most six times.
#include "fwork/OutboundTransAction.h"

class QvHoldParms;

class ScheddHoldOutboundTransaction : public OutboundTransAction {
public:
    explicit ScheddHoldOutboundTransaction(QvHoldParms* parms);
    ~ScheddHoldOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempt) override;

private:
    const char* stepName() const;
    QvHoldParms* hldparms;
    int retry_count = 0;
    int retry_max = 5;
};
