/*
 * Sends a record without any fields: the command itself is the message, and status_ 1 means only
 * that the record went out.
 */
#include "startd/UnpreemptOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdReInit.h"

UnpreemptOutboundTransaction::UnpreemptOutboundTransaction() : OutboundTransAction(JobResumeCmd, SockStream) {}

UnpreemptOutboundTransaction::~UnpreemptOutboundTransaction() = default;

void UnpreemptOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

// The attempt number is ignored; the tries left are counted in this object.
int UnpreemptOutboundTransaction::reInit(int) { return StartdReInit::countdown(_retries_left); }
