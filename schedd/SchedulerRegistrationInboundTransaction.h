#pragma once
// The outside schedulers registered with the resource manager: replaced,
// added to or removed from; a newly added one gets the jobs that are its.
#include "config/SchedulerRegistration.h"
#include "schedd/InboundRmTransAction.h"
#include "sdo/ContextList.h"

class SchedulerRegistrationInboundTransaction : public InboundRmTransAction {
public:
    SchedulerRegistrationInboundTransaction(QvStream& stream, Machine* machine);
    ~SchedulerRegistrationInboundTransaction() override;
    void do_command() override;

    static const char* actionName(int action);

private:
    int _scheduler_registrations_action = -1;
    ContextList<SchedulerRegistration> _scheduler_registrations;
};
