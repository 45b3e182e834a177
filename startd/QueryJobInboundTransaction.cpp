#include "startd/QueryJobInboundTransaction.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "api/common/QueryParms.h"
#include "job/Job.h"
#include "sdo/IntegerElement.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

QueryJobInboundTransaction::~QueryJobInboundTransaction() {
    if (qu_parms != nullptr) qu_parms->rel_ref(__PRETTY_FUNCTION__);
    qu_parms = nullptr;
}

void QueryJobInboundTransaction::do_command() {
    static const char* fn = "virtual void QueryJobInboundTransaction::do_command()";
    qu_parms = new QueryParms;
    qu_parms->get_ref(__PRETTY_FUNCTION__);
    std::vector<StartdStep*> found;
    IntegerElement ending(EndingIntegerValue);
    dprintfx(D_DAEMON, "Startd received QUERY JOB command.\n");
    dprintfx(D_COMMAND, "@@@ queryJobs\n");
    stream->decode();
    Element* e = qu_parms;
    if (!Element::route_decode(*stream, e) || e != qu_parms) {
        if (e != nullptr && e != qu_parms) Element::discard(e);
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        stream->encode();
        Element* end = &ending;
        if (!stream->route(end) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, " Cannot send ending integer indicator, errno=%d.\n", errno);
        status_ = 0;
        return;
    }
    Startd* d = Startd::theStartd;
    const int flag = qu_parms->getFlag();
    if (flag == QUERY_STEPID && d != nullptr) {
        Vector<string>& ids = qu_parms->stepList;
        for (int i = 0; i < ids.size(); ++i) {
            dprintfx(D_DAEMON, "QUERY: Starting QUERY_STEPID.\n");
            dprintfx(D_DAEMON, "QUERY: Looking for stepid %s.\n", ids[i].data());
            StartdStep* s = d->Starters.getEntry(ids[i]);
            if (s == nullptr) continue;
            dprintfx(D_DAEMON, "QUERY: Found job %s.\n", ids[i].data());
            found.push_back(s);
        }
    } else if (flag == QUERY_PROCID && d != nullptr) {
        // The parameters carry the process ids as text in their job list.
        Vector<string>& pids = qu_parms->jobList;
        for (int i = 0; i < pids.size(); ++i) {
            const int pid = atoi(pids[i].data());
            dprintfx(D_DAEMON, "QUERY: Starting QUERY_PROCID.\n");
            dprintfx(D_DAEMON, "QUERY: Looking for pid %d.\n", pid);
            StartdStep* s = d->getStepFromPID(pid);
            if (s == nullptr) continue;
            dprintfx(D_DAEMON, "QUERY: Found pid %d in step %s.\n", pid, s->id().data());
            found.push_back(s);
        }
    }
    stream->encode();
    bool ok = true;
    for (StartdStep* s : found) {
        if (ok && s->job() != nullptr) {
            stream->routeFlag(AnswerRoute);
            // Read under the step's lock: the job's steps change meanwhile.
            s->lockRead(fn, __LINE__);
            Element* j = s->job();
            ok = stream->route(j) != 0;
            s->unlock(fn, __LINE__);
        }
        StartdStep::relRef(s, fn, __LINE__);
    }
    found.clear();
    Element* end = &ending;
    if (!ok || !stream->route(end) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send ending integer indicator, errno=%d.\n", errno);
        status_ = 0;
    }
}
