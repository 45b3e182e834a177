#include "schedd/SchedulerRegistrationInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

SchedulerRegistrationInboundTransaction::SchedulerRegistrationInboundTransaction(QvStream& s, Machine* m)
    : InboundRmTransAction(s, m) {
    _scheduler_registrations.notOwner();
    _scheduler_registrations.donotLocate();
}

SchedulerRegistrationInboundTransaction::~SchedulerRegistrationInboundTransaction() = default;

const char* SchedulerRegistrationInboundTransaction::actionName(int action) {
    switch (action) {
        case 0: return "REPLACE_ALL";
        case 1: return "ADD";
        case 2: return "REMOVE";
        default: return "UNKNOWN";
    }
}

void SchedulerRegistrationInboundTransaction::do_command() {
    static const char* const fn = "virtual void SchedulerRegistrationInboundTransaction::do_command()";
    dprintfx(D_ALWAYS, "Receive SchedulerRegistrationInbound.\n");
    dprintfx(D_COMMAND, "@@@ SchedulerRegistrationCmd\n");
    stream->decode();
    status_ = _scheduler_registrations.decodeFastPath(*stream) ? 1 : 0;
    if (!status_) {
        dprintfx(D_FULLDEBUG, "%s: unable to receive the list of SchedulerRegistration objects\n", fn);
    } else if (!(status_ = stream->route(_scheduler_registrations_action) ? 1 : 0)) {
        dprintfx(D_FULLDEBUG, "%s: unable to receive _scheduler_registrations_action\n", fn);
    }
    // Nothing undecoded may change the registrations.
    if (!status_) return;
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    for (SchedulerRegistration* r = _scheduler_registrations.next(c); r != nullptr;
         r = _scheduler_registrations.next(c))
        dprintfx(D_ALWAYS, "SchedulerRegistration = <%s, %s, %d>, action = %s\n", r->scheduler_id.c_str(),
                 r->scheduler_hostname.c_str(), r->scheduler_port, actionName(_scheduler_registrations_action));
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess))
        d->schedulerRegistrations(_scheduler_registrations, _scheduler_registrations_action);
}
