#pragma once
// A checkpoint update (93) for one of the startd's steps: handed to the
// step's handling of its event under the step's write lock. Only a
// CKPT_REQUEST is answered, with one int; an update for a step the startd
// does not know is dropped without an answer.
#include "startd/CkptUpdateInboundTransaction.h"

class StartdCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    StartdCkptUpdateInboundTransaction(QvStream& stream, Machine* machine) : CkptUpdateInboundTransaction(stream, machine) {}
    ~StartdCkptUpdateInboundTransaction() override;

    void do_command() override;
};
