#pragma once
// A change of a running step's workload-management resource, passed to
// every node of the step.
#include <cstdint>

#include "fwork/InboundTransAction.h"

class UpdateWLMInboundTransaction : public InboundTransAction {
public:
    UpdateWLMInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~UpdateWLMInboundTransaction() override;
    void do_command() override;

private:
    string _step_id;
    int _res_type = 0;
    int64_t _res_val = 0;
};
