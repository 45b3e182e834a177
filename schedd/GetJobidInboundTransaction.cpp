/*
 * Answers a submitter with the schedd's host name and a newly created cluster number. The number
 * is registered through keyHandedOut before it is sent, so the key is already known when the
 * submitter comes back with it.
 */
#include "schedd/GetJobidInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/ScheddSubmit.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

GetJobidInboundTransaction::~GetJobidInboundTransaction() = default;

void GetJobidInboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    int jobid = -1;
    string host("Drained");
    // A process that is not an RkDaemon counts as drained, which also guards the calls on d below.
    const bool drained =
        d == nullptr || d->scheddState() == scheddDrained || d->scheddState() == scheddDraining;
    if (!drained) {
        host = d->scheddHostName();
        jobid = d->createCluster();
        // The key of the spool files is the number; one arrival may use it.
        if (jobid >= 0) d->submit().keyHandedOut(jobid);
    }
    stream->encode();
    // The host goes first and the number closes the record; a drained schedd sends the same two
    // fields, so the reader needs no special case.
    if (!stream->route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), jobid);
        status_ = 0;
        return;
    }
    if (!stream->route(jobid) || !stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", jobid);
        status_ = 0;
        return;
    }
    if (drained)
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    else
        dprintfx(D_DAEMON | D_COMMAND, "@@@ GetJobid jobid %d\n", jobid);
}
