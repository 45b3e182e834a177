/*
 * Sends a step's wall-clock extension to the startd as one record: step id, seconds, hard
 * increment, soft increment. The constructor stores the three increments and the node name, and
 * do_command later writes them to the stream, stopping at the first field that fails. The result
 * is left in status_, 1 for a record sent in full and 0 otherwise. The node name serves the log
 * messages only; it is not part of the record.
 */
#include "schedd/ExtendWallClockLimitsOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* s, int64_t sec,
                                                                                   int hard, int soft,
                                                                                   const string& node)
    : OutboundStepTransAction(JobModifyCmd, SockStream, s, REQUEUE),
      inc_sec(sec),
      inc_hard(hard),
      inc_soft(soft),
      primary_node(node) {
    origin(QV_XactSchedd);
    destination(QV_XactStartd);
}

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    const char* id = ss->ssid().c_str();
    const char* node = primary_node.c_str();
    // Failure is the starting value: the early returns below leave 0, and the last line alone
    // turns it to 1.
    status_ = 0;
    stream->encode();
    dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id, node);
    string sid = ss->ssid();
    if (!stream->route(sid)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", id, node, errno);
        return;
    }
    dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n",
             static_cast<long long>(inc_sec), node);
    // A 64-bit field between the id and two plain ints; the order and widths of these fields are
    // the record's layout, so a change here needs the same change in the receiver.
    if (!stream->route(inc_sec)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", id, node, errno);
        return;
    }
    dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", inc_hard, node);
    if (!stream->route(inc_hard)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n", id, node, errno);
        return;
    }
    dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", inc_soft, node);
    if (!stream->route(inc_soft)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n", id, node, errno);
        return;
    }
    // Closes the record. A failure here still counts as a failed command, although the four fields
    // were routed.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", node, errno);
        return;
    }
    status_ = 1;
}
