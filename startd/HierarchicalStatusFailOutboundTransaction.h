#pragma once
// 158 to the schedd with a list whose parent startd could not take it.
#include "startd/HierarchicalOutboundTransaction.h"

class HierarchicalStatusFailOutboundTransaction : public HierarchicalOutboundTransaction {
public:
    explicit HierarchicalStatusFailOutboundTransaction(StartdStep* step);
    ~HierarchicalStatusFailOutboundTransaction() override;

    void do_command() override;
    // A list that ends the step on its machines is retried until it is
    // delivered; any other gives up after its retry limit.
    int reInit(int attempt) override;

    // Builds the re-send of from's list and queues it to the schedd of the
    // step: false (nothing queued) when the schedd is not known.
    static bool resend(HierarchicalOutboundTransaction& from);
};
