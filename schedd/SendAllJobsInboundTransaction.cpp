#include "schedd/SendAllJobsInboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"
#include "security/PeerIdentity.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddSubmit.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr int IntegerTypeCode = 29;
}

SendAllJobsInboundTransaction::~SendAllJobsInboundTransaction() = default;

int SendAllJobsInboundTransaction::commandFilter() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    if (d != nullptr && who != nullptr && who->isDaemon() && d->submit().isCentralManager(machine)) return 0;
    dprintfx(D_ALWAYS, "%s: %s is not the central manager; the job list is not sent.\n", __PRETTY_FUNCTION__,
             machine ? machine->name().c_str() : "an unknown peer");
    return 1;
}

void SendAllJobsInboundTransaction::log_trans_start() {
    // 181 (a remote cluster's manager) drains that cluster's queue, which
    // exists only in a multicluster.
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d != nullptr && (stream->routeFlag() & 0xFFFFFF) == SendAllJobsCmd) d->drainNegotiator();
    InboundTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendAllJobsInboundTransaction::do_command()";
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return;
    dprintfx(D_COMMAND, "@@@ SEND_ALL_JOBS from CM\n");
    const int n = d->sendAllJobs(*stream);
    int type = IntegerTypeCode;
    int count = n;
    stream->encode();
    if (!stream->route(type) || !stream->route(count) || !stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn,
                 machine ? machine->name().c_str() : "", "SendAllJobs");
        status_ = 0;
        return;
    }
    dprintfx(D_DAEMON, "%s: %s completed, sent %d jobs.\n", fn, "SendAllJobs", n);
}
