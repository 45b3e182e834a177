#pragma once
// The central manager's modification of steps: each item applied to each
// named step, the steps rewritten in the spool, and wall-clock changes told
// to the primary machine's startd when the central manager asks for it.
#include "schedd/InboundCmTransAction.h"

class QvModifyParms;
class ScheddStep;

class JobModifyInboundTransaction : public InboundCmTransAction {
public:
    JobModifyInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~JobModifyInboundTransaction() override;
    void do_command() override;

private:
    void apply(ScheddStep* ss, int kind, Element* value);
    void wallClock(ScheddStep* ss, int kind, int64_t value);
    void resources(ScheddStep* ss, int kind, const char* text);
    void clusterOption(ScheddStep* ss, const char* text);
    bool hard = false, soft = false, scheduler = false;
};
