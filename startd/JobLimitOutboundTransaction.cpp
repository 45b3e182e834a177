#include "startd/JobLimitOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* s, int type, const QvLimit& l)
    : StartdOutboundTransaction(JobLimitCmd, SockStream, s), limit_type(type) {
    limit.copyValues(l);
}

JobLimitOutboundTransaction::~JobLimitOutboundTransaction() = default;

void JobLimitOutboundTransaction::do_command() {
    static const char* fn = "virtual void JobLimitOutboundTransaction::do_command()";
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!stream->route(limit_type)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", fn, errno);
        status_ = 0;
        return;
    }
    Element* e = &limit;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", fn, errno);
        status_ = 0;
    }
}

int JobLimitOutboundTransaction::reInit(int) {
    if (Startd::theStartd != nullptr && Startd::theStartd->shutting_down.load()) return DEQUEUE;
    ++retry_count;
    dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retry_count);
    return retry_count <= retry_max ? RETRY : DEQUEUE;
}
