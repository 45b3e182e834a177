/*
 * Sends a step's state to the API process of its job and waits for the ack. do_command writes job
 * id, step id and step as one record; reInit limits the retries with this class's own counter. The
 * base class holds the step and this one the job, so both outlast the time in the queue.
 */
#include "schedd/NvxEventOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

NvxEventOutboundTransaction::NvxEventOutboundTransaction(ScheddStep* s, RkDaemon& d)
    : OutboundStepTransAction(APIEventCmd, SockStream, s, REQUEUE), daemon(d) {
    // A null step, or one without a job, leaves job null, and the destructor then has nothing to
    // release.
    if (s != nullptr && s->scheddJob() != nullptr) {
        job = s->scheddJob();
        job->get_jobRef("NvxEventOutboundTransaction::NvxEventOutboundTransaction(ScheddStep*, RkDaemon&)");
    }
}

NvxEventOutboundTransaction::~NvxEventOutboundTransaction() {
    if (job != nullptr) job->rel_jobRef("virtual NvxEventOutboundTransaction::~NvxEventOutboundTransaction()");
}

void NvxEventOutboundTransaction::do_command() {
    RkStep* step = ss != nullptr ? ss->step() : nullptr;
    Job* j = step != nullptr ? step->job() : nullptr;
    // Without a step or its job there is nobody to notify, so nothing is written.
    if (j == nullptr) return;
    const char* host = j->submitHost().c_str();
    stream->encode();
    string jid = j->id();
    if (!(status_ = stream->route(jid))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jid.c_str(), host);
        return;
    }
    string sid = ss->ssid();
    if (!(status_ = stream->route(sid))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", sid.c_str(), host);
        return;
    }
    // Only this step goes to the user's process; routing it takes the
    // step's read lock for as long as it runs.
    stream->routeFlag(routeFlag());
    Element* e = step;
    if (!(status_ = stream->route(e))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", sid.c_str(), host);
        return;
    }
    if (!(status_ = stream->endofrecord(TRUE))) return;
    dprintfx(D_DAEMON, "API_EVENT: Sent step %s to API on %s successfully.\n", sid.c_str(), host);
    // Only the arrival of the ack matters: its value is not looked at, while status_ keeps the
    // result of the read.
    int ack = -1;
    status_ = receive_ack(ack);
}

// With nvx_retry_max at 2, the first two calls return RETRY and the third DEQUEUE. The fallbacks
// "unknown" and -1 serve the log lines when the step or job is absent.
int NvxEventOutboundTransaction::reInit(int) {
    RkStep* step = ss != nullptr ? ss->step() : nullptr;
    Job* j = step != nullptr ? step->job() : nullptr;
    const char* host = j != nullptr ? j->submitHost().c_str() : "unknown";
    const int port = j != nullptr ? j->apiPort() : -1;
    const char* id = ss != nullptr ? ss->ssid().c_str() : "";
    if (++nvx_retry_count <= nvx_retry_max) {
        dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id, host, port);
        return RETRY;
    }
    dprintfx(D_ALWAYS, "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n", id,
             host, port);
    return DEQUEUE;
}
