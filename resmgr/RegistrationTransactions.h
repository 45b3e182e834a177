#pragma once
// Outside schedulers' registrations and events (202, 203, 225), the
// configuration host's registered-host query (223) and the job eligibility
// notice (235). 203 passes over its request until its work is built.
#include "config/SchedulerRegistration.h"
#include "fwork/QvUserCommand.h"
#include "resmgr/InboundColTransAction.h"

class RmRegistrationInboundTransaction : public QvUserCommand {
public:
    // The acknowledgements of 202. NotStoredAck: the file could not be
    // opened, locked, read whole or written, so nothing changed and no
    // schedd is told; NotReceived: the request could not be read or its
    // parameters were refused.
    enum Ack {
        Done = 0,
        NotValidOnHost = 1,
        NotAdministrator = 2,
        NotRegistered = 3,
        NotStoredAck = 4,
        NotReceived = -1,
    };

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

// Accepted only from daemons and from the users in the administrator list
// (those allowed to register); others are refused and logged.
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
