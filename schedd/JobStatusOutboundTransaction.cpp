/*
 * Reports a step's state by id to the central manager and waits for its acknowledgement. The
 * constructors copy what the report needs, so a later change to the step doesn't alter it.
 * do_command runs sendHead, adds the hold flag where it applies, then calls finish; a failure at
 * any stage leaves status_ false and ends the exchange.
 */
#include "schedd/JobStatusOutboundTransaction.h"

#include <climits>

#include "fwork/AllCommands.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
string timeText(time_t t) {
    // Zero stands for a dispatch time that isn't known, and would otherwise print as the start of
    // the epoch.
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%c", &tm);
    return string(buf);
}
}  // namespace

// The base class gets a null step; id, hold flag and dispatch time are copied from s here, and s
// is not kept.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(ScheddStep* s, int command)
    : OutboundStepTransAction(command, SockStream, nullptr, REQUEUE),
      sid(s->ssid()),
      hold_and_vacate(s->step()->getHoldAndVacateFlag() ? 1 : 0),
      dispatch_time(s->step()->dispatched()) {
    if (dprintf_flag_is_set(0x100000))
        dprintfx(D_DAEMON,
                 "JobStatusOutBoundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
                 sid.c_str(), dispatchText().c_str());
}

// With only an id, the hold flag and dispatch time keep their zero defaults, so 0 is sent as the
// time and dispatchText gives UNKNOWN.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(const string& stepId, int command)
    : OutboundStepTransAction(command, SockStream, nullptr, REQUEUE), sid(stepId) {
    dprintfx(D_DAEMON, "JobStatusOutBoundTransAction instantiated with STRING step id = %s.\n", sid.c_str());
}

string JobStatusOutboundTransaction::dispatchText() const { return timeText(dispatch_time); }

bool JobStatusOutboundTransaction::sendHead(const char* prefix) {
    if (dprintf_flag_is_set(0x100000))
        dprintfx(D_DAEMON, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", prefix,
                 sid.c_str(), dispatchText().c_str());
    stream->encode();
    if (!(status_ = stream->route(sid))) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", prefix, sid.c_str());
        return false;
    }
    // The record carries the time as an int, so it is clamped instead of wrapped: 2147483648 goes
    // out as 2147483647.
    int when = dispatch_time > INT_MAX ? INT_MAX : dispatch_time < INT_MIN ? INT_MIN : static_cast<int>(dispatch_time);
    if (!(status_ = stream->route(when))) {
        dprintfx(D_ALWAYS, "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n", prefix,
                 dispatchText().c_str(), sid.c_str());
        return false;
    }
    return true;
}

void JobStatusOutboundTransaction::finish(const char* prefix) {
    if (!(status_ = stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", prefix, sid.c_str());
        return;
    }
    int ack = 0;
    // The reply is awaited only after the record has been ended, since the peer can't answer a
    // request that is still incomplete.
    if (!(status_ = receive_ack(ack)))
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n", prefix,
                 sid.c_str());
}

void JobStatusOutboundTransaction::do_command() {
    const char* prefix = "JobStatusOutTx";
    if (!sendHead(prefix)) return;
    // The extra field goes only with JobVacatedCmd and to peers above version 201. It must sit
    // between the head and the end of the record, where do_command places it.
    if (getCommand() == JobVacatedCmd && remoteVersion() > 201) {
        if (!(status_ = stream->route(hold_and_vacate))) {
            dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", prefix, sid.c_str());
            return;
        }
    }
    finish(prefix);
}
