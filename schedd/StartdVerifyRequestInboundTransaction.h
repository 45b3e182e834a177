#pragma once
// The resource manager asks the schedd to check its steps on some startds:
// every live step queued on a listed machine is sent one verify order.
#include <map>
#include <string>

#include "schedd/InboundRmTransAction.h"

class ScheddStep;

class StartdVerifyRequestInboundTransaction : public InboundRmTransAction {
public:
    StartdVerifyRequestInboundTransaction(QvStream& stream, Machine* machine) : InboundRmTransAction(stream, machine) {}
    ~StartdVerifyRequestInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    static void collectStepsToVerify(ScheddStep* ss, void* t);

private:
    void releaseSteps();
    std::map<std::string, ScheddStep*> startd_steps_to_verify;
};
