#pragma once
// 210 to a schedd: the scheduler registrations it sends its job events to,
// as the untagged list form, then the action (0 the whole list, 1 add,
// 2 remove) and the end of the record. No answer is read. Runs without the
// global control lock; a failed delivery is tried again (the default).
#include "config/SchedulerRegistration.h"
#include "fwork/OutboundTransAction.h"
#include "sdo/ContextList.h"

class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int Command = 210;

    SchedulerRegistrationOutboundTransaction();
    // Releases the list's reference on every registration.
    ~SchedulerRegistrationOutboundTransaction() override;

    // Appended with a reference of the list's.
    void addSchedulerRegistration(SchedulerRegistration* r);
    void set_thread_control() override;
    void do_command() override;

    int _scheduler_registration_action = 0;
    ContextList<SchedulerRegistration> _scheduler_registrations;
};
