/*
 * Writes one record to a schedd: the registration list, then the action code, then the end of the
 * record. Whoever creates the transaction fills the list through addSchedulerRegistration and sets
 * the action before do_command runs. Each step runs only if the one before it succeeded.
 */
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"

#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction()
    : OutboundTransAction(Command, SockStream) {
    _scheduler_registrations.notOwner();
    _scheduler_registrations.donotLocate();
    origin(QV_XactResd);
    destination(QV_XactSchedd);
}

SchedulerRegistrationOutboundTransaction::~SchedulerRegistrationOutboundTransaction() {
    _scheduler_registrations.clearList();
}

void SchedulerRegistrationOutboundTransaction::addSchedulerRegistration(SchedulerRegistration* r) {
    // A null registration is ignored, so no null entry gets into the list this way.
    if (r == nullptr) return;
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    _scheduler_registrations.insert_last(r, c);
}

void SchedulerRegistrationOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void SchedulerRegistrationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void SchedulerRegistrationOutboundTransaction::do_command()";
    stream->encode();
    // status_ is reduced to 1 or 0 at each step. An early return leaves it at 0, which marks the
    // whole delivery as failed, not just the field that did not go out.
    status_ = _scheduler_registrations.encodeFastPath(*stream) ? 1 : 0;
    if (!status_) {
        dprintfx(D_FULLDEBUG, "%s: unable to send the list of SchedulerRegistration objects\n", fn);
        return;
    }
    status_ = stream->route(_scheduler_registration_action) ? 1 : 0;
    if (!status_) {
        dprintfx(D_FULLDEBUG, "%s: unable to send _scheduler_registration_action\n", fn);
        return;
    }
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
    if (!status_) dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", fn);
}
