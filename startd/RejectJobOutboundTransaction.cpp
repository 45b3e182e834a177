#include "startd/RejectJobOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "job/Status.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

RejectJobOutboundTransaction::RejectJobOutboundTransaction(StartdStep* s, const string& errmsg, int count, int max)
    : StartdOutboundTransaction(RejectJobCmd, SockStream, s), _errmsg(errmsg), retry_count(count), retry_max(max) {}

RejectJobOutboundTransaction::~RejectJobOutboundTransaction() = default;

void RejectJobOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!(stream->route(_errmsg) && stream->endofrecord(TRUE)) || !receive_ack(ack)) {
        dprintfx(D_ALWAYS, "RejectJobCmd: Cannot send error message to starter\n");
        status_ = 0;
    }
}

int RejectJobOutboundTransaction::reInit(int) {
    if (Startd::theStartd != nullptr && Startd::theStartd->shutting_down.load()) return DEQUEUE;
    ++retry_count;
    dprintfx(D_DAEMON, "RejectJobOutboundTransaction::reInit() (retry_count=%i)\n", retry_count);
    if (retry_count <= retry_max) return RETRY;
    rejectByStatus();
    return DEQUEUE;
}

void RejectJobOutboundTransaction::rejectByStatus() {
    static const char* fn = "virtual int RejectJobOutboundTransaction::reInit(int)";
    if (step == nullptr) return;
    step->statusLock(fn);
    step->lock(fn, __LINE__);
    const bool terminated = step->isTerminated() != 0;
    if (!terminated) {
        dprintfx(D_ALWAYS, "RejectJobOutboundTransaction::reInit: Kill starter\n");
        step->kill_starter(15);
        Status* st = step->status();
        st->state(Status::STATE_REJECTED);
        // The text already carries the machine's name, as the starter got it.
        if (!_errmsg.empty()) st->setMessage(Status::MSG_ERROR, _errmsg);
    }
    step->unlock(fn, __LINE__);
    if (!terminated) step->processStatus();
    step->statusUnLock(fn);
    Startd* d = Startd::theStartd;
    if (!terminated && d != nullptr && !d->poll_interval_only) Startd::updatecontext();
}
