#pragma once
// Outside schedulers' registrations and events (202, 203, 225), the
// configuration host's registered-host query (223) and the job eligibility
// notice (235). Until their work is built they pass over their requests;
// 202 answers a failure so the scheduler does not wait.
#include "config/SchedulerRegistration.h"
#include "fwork/QvUserCommand.h"
#include "resmgr/InboundColTransAction.h"

class RmRegistrationInboundTransaction : public QvUserCommand {
public:
    RmRegistrationInboundTransaction(QvStream& s, Machine* m) : QvUserCommand(s, m) {}
    void do_command() override;
};

class RmdEventInboundTransaction : public InboundTransAction {
public:
    RmdEventInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class QueryRegisteredHostsInboundTransaction : public InboundColTransAction {
public:
    QueryRegisteredHostsInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class EventQueueDisabledInboundTransaction : public InboundTransAction {
public:
    EventQueueDisabledInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

    SchedulerRegistration _scheduler_registration;
};

class JobEligibleInboundTransaction : public InboundTransAction {
public:
    JobEligibleInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
