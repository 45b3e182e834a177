/*
 * Serves a job query in stages: decode the parameters, match the uid and name they carry against
 * the password database, run the command check, then choose the daemon's query by the flag word.
 * Failed checks and unknown flags are answered with the ending integer. enableRoute reads the same
 * flag word and stepid_list to filter elements, so do_command must bring the flags into their
 * final form before it hands this transaction to the daemon.
 */
#include "schedd/QueryInboundTransaction.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "api/common/CmdAuthentication.h"
#include "api/common/QueryParms.h"
#include "job/Step.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

QueryInboundTransaction::~QueryInboundTransaction() {
    // The parameters exist only once do_command has got as far as creating them.
    if (qu_parms) Element::discard(qu_parms);
}

int QueryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
    // status_ tells only whether the ack went out, not how the validation ended.
    status_ = send_ack(1);
    if (!status_) dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
    return status_;
}

// Returns 1 to let an element through and 0 to hold it back. The broader queries win over a step
// id query: flags 6 (job id and step id) pass everything, while flags 4 pass only the steps in
// stepid_list. Null and elements other than steps pass too, since the list says nothing about
// them.
int QueryInboundTransaction::enableRoute(Element* e) {
    const int f = qu_parms ? qu_parms->getFlag() : 0;
    if (f & (QUERY_ALL | QUERY_JOBID | QUERY_USER)) return 1;
    if (f & QUERY_STEPID) {
        if (e == nullptr || e->sub_type() != QV_StepType) return 1;
        const string& id = static_cast<Step*>(e)->id();
        for (int i = 0; i < stepid_list.size(); ++i)
            if (stepid_list[i] == id) return 1;
        return 0;
    }
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
}

void QueryInboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return;
    qu_parms = new QueryParms(CMD_FROM_USER);
    dprintfx(D_COMMAND, "@@@ Query\n");
    stream->decode();
    Element* e = qu_parms;
    if (!Element::route_decode(*stream, e)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        d->sendEndingInteger(*stream);
        return;
    }
    const int uid = static_cast<int>(qu_parms->getUid());
    char buf[1024];
    passwd pw, *found = nullptr;
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both values are
    // tested.
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for qvrq.\n", uid);
        d->sendEndingInteger(*stream);
        return;
    }
    if (qu_parms->getName() != found->pw_name) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", qu_parms->getName().c_str(),
                 found->pw_name, uid);
        d->sendEndingInteger(*stream);
        return;
    }
    // The parameters must name the user who sent them.
    if (checkCmdParms(*stream, qu_parms) != 0) {
        d->sendEndingInteger(*stream);
        return;
    }
    const int f = qu_parms->getFlag();
    if (f & QUERY_ALL) {
        dprintfx(D_DAEMON, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, qu_parms->getName().c_str());
        d->queryAllCmd(*stream, this);
    } else if ((f & QUERY_STEPID_WITH_VERIFY) || (f & (QUERY_JOBID | QUERY_STEPID))) {
        if (f & QUERY_STEPID_WITH_VERIFY) {
            const auto& admins = d->administrators();
            const bool admin =
                std::find(admins.begin(), admins.end(), std::string(qu_parms->getName().c_str())) != admins.end();
            // A caller who is not an administrator loses only the verification; the query itself
            // still runs below.
            if (!admin) {
                dprintfx(D_ALWAYS, "%s: Verification request ignored because command was not issued by an administrator.\n",
                         __PRETTY_FUNCTION__);
            } else if (qu_parms->stepList.size() > 0) {
                if (ScheddStep* ss = d->findStep(qu_parms->stepList[0], __PRETTY_FUNCTION__)) {
                    // The state is read and the command sent under one lock, so the step is still
                    // in the tested state when its startds are asked. Only the first step of the
                    // list is verified.
                    ss->Lock(__PRETTY_FUNCTION__);
                    const int s = ss->step()->state();
                    if ((s >= Step::STATE_PENDING && s <= Step::STATE_VACATE_PENDING) ||
                        (s >= Step::STATE_PREEMPT_PENDING && s <= Step::STATE_MIGRATE_TERMINATING)) {
                        dprintfx(D_DAEMON, "%s: Verifying status of step %s with startds.\n", __PRETTY_FUNCTION__,
                                 ss->ssid().c_str());
                        int sig = 0;
                        d->sendCommands(ss, ss->step(), 55, &sig);
                    }
                    // The lock is released before the reference, because the reference keeps the
                    // step alive while it is being unlocked.
                    ss->UnLock(__PRETTY_FUNCTION__);
                    ss->rel_stepRef(__PRETTY_FUNCTION__);
                }
            }
            // Verify alone does not match any case in enableRoute. Flags 0x800000 become 0x800004
            // here, which makes the filter compare step ids instead of passing everything as an
            // unknown type.
            qu_parms->setFlag(f | QUERY_STEPID);
        }
        dprintfx(D_DAEMON, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, qu_parms->getName().c_str());
        d->queryIdCmd(*stream, this);
    } else if (f & QUERY_USER) {
        dprintfx(D_DAEMON, "QUERY: Starting QUERY from user %d (%s).\n", uid, qu_parms->getName().c_str());
        d->queryCmd(*stream, this);
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
        d->sendEndingInteger(*stream);
    }
    dprintfx(D_DAEMON, "QUERY: Completed request from user %s.\n", qu_parms->getName().c_str());
}
