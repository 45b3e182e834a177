/*
 * Asks the resource manager for a job key base and stores it in the JobKeys object given at
 * construction, which it does not own. The send, the decoding and the skip to the record's end
 * each set status_, and the base is stored after all three have succeeded.
 */
#include "schedd/ResetResMgrOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "job/JobKeys.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

ResetResMgrOutboundTransaction::ResetResMgrOutboundTransaction(JobKeys* keys)
    : OutboundTransAction(ScheddResetCmd, SockStream), job_keys(keys) {
    origin(QV_XactSchedd);
    destination(QV_XactResd);
}

ResetResMgrOutboundTransaction::~ResetResMgrOutboundTransaction() = default;

void ResetResMgrOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void ResetResMgrOutboundTransaction::do_command() {
    const char* peer = peerMachine() ? peerMachine()->name().data() : "";
    dprintfx(D_DAEMON, "%s: Sending request for job key range to resource manager daemon on %s.\n",
             __PRETTY_FUNCTION__, peer);
    stream->encode();
    status_ = stream->endofrecord(TRUE);
    if (!status_) return;
    stream->decode();
    int base = 0;
    status_ = stream->route(base);
    if (status_) status_ = stream->skiprecord();
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Cannot receive job key range from resource manager daemon on %s.\n",
                 __PRETTY_FUNCTION__, peer);
        return;
    }
    dprintfx(D_DAEMON, "%s: Setting job key range to %08x.\n", __PRETTY_FUNCTION__, base);
    if (job_keys) {
        // The base and its set flag change under one lock, so a reader that takes the lock too
        // can't see the flag without the base.
        job_keys->job_key_lock.p();
        job_keys->job_key_base = base;
        job_keys->job_key_base_set = 1;
        job_keys->job_key_lock.v();
    }
}

int ResetResMgrOutboundTransaction::reInit(int) {
    RkDaemon* d = RkDaemon::theRkDaemon;
    // Without a daemon object the condition is false and the answer is RETRY.
    return d != nullptr && d->shuttingDown() ? DEQUEUE : RETRY;
}
