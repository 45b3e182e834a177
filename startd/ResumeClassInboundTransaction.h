#pragma once
// Resumes drained job classes (86): a CtlParms with the class list.
#include "startd/InboundStartd.h"

class ResumeClassInboundTransaction : public InboundStartd {
public:
    ResumeClassInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~ResumeClassInboundTransaction() override;

    void do_command() override;
};
