#pragma once
// Checkpoint progress from the startd of a step's first machine (command
// 93): a request for a checkpoint, its start, its failure to start or its
// end. Only a request is answered, with one int (1: go ahead); a refused
// one gets no answer, which the startd takes as a refusal.
#include "fwork/InboundTransAction.h"

class ScheddCkptUpdateInboundTransaction : public InboundTransAction {
public:
    ScheddCkptUpdateInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~ScheddCkptUpdateInboundTransaction() override;

    void do_command() override;
};
