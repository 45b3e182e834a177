#pragma once
// The resource manager asks the schedd to check its steps on some startds:
// every live step queued on a listed machine is sent one verify order.
#include <map>
#include <string>

#include "fwork/InboundTransAction.h"

class ScheddStep;

class StartdVerifyRequestInboundTransaction : public InboundTransAction {
public:
    StartdVerifyRequestInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~StartdVerifyRequestInboundTransaction() override;
    void set_thread_control() override;
    // Only the known resource manager may ask.
    int commandFilter() override;
    void do_command() override;

    static void collectStepsToVerify(ScheddStep* ss, void* t);

private:
    void releaseSteps();
    std::map<std::string, ScheddStep*> startd_steps_to_verify;
};
