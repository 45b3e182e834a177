#include "schedd/JobControlSignalInboundTransaction.h"

#include <vector>

#include "job/Credential.h"
#include "job/Job.h"
#include "job/TerminateType.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

JobControlSignalInboundTransaction::~JobControlSignalInboundTransaction() = default;

void JobControlSignalInboundTransaction::do_command() {
    static const char* const fn = "JobControlSignalInboundTransaction::do_command";
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    string id, user, verify;
    int kind = 0, sig = 0, sigGiven = 0;
    stream->decode();
    auto fail = [&](const char* text) {
        dprintfx(D_ALWAYS, "%s", text);
        status_ = send_ack(-1);
    };
    if (!stream->route(id)) return fail("TERMINATE_STEP: Error receiving step id from API.\n");
    dprintfx(D_COMMAND, "@@@ TERMINATE_JOB from API stepid %s\n", id.c_str());
    if (!stream->route(user)) return fail("TERMINATE_STEP: Error receiving user name from API.\n");
    if (!stream->route(kind)) return fail("TERMINATE_STEP: Error receiving terminate type from API.\n");
    if (!stream->route(verify)) return fail("TERMINATE_STEP: Error receiving verify user name from API.\n");
    if (!stream->route(sig)) return fail("TERMINATE_STEP: Error receiving signal from API.\n");
    if (!stream->route(sigGiven)) return fail("TERMINATE_STEP: Error receiving sig_from_user from API.\n");
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by API was NULL. Sending API -1 ack.\n");
        status_ = send_ack(-1);
        return;
    }
    dprintfx(D_DAEMON, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
             enum_to_string(static_cast<TerminateType_t>(kind)));
    if (d == nullptr) return;
    // The names the request carries count only from a daemon: a user is
    // itself, an administrator checks no owner.
    verify = d->requestUser(*stream, verify);
    if (verify.length() > 0) user = verify;
    std::vector<string> ids;
    const int expanded = d->expandStepIds(id, ids);
    if (expanded == -1) {
        dprintfx(D_ALWAYS, "TERMINATE: Can not get proc id %s.\n", id.c_str());
        status_ = send_ack(-2);
        return;
    }
    if (expanded == -2) {
        dprintfx(D_DAEMON, "TERMINATE_STEP: No ScheddJob found for job %s.\n", id.c_str());
        dprintfx(D_DAEMON, "TERMINATE_STEP: Assuming job %s already removed.\n", id.c_str());
        status_ = send_ack(-2);
        return;
    }
    int reply = 1;
    for (const string& sid : ids) {
        ScheddStep* ss = d->findStep(sid, fn);
        if (ss == nullptr) {
            dprintfx(D_DAEMON, "TERMINATE_STEP: No ScheddStep found for step %s.\n", sid.c_str());
            dprintfx(D_DAEMON, "TERMINATE_STEP: Assuming step %s already removed.\n", sid.c_str());
            status_ = send_ack(-2);
            d->stepNotFoundAnswer(sid);
            reply = -2;
            continue;
        }
        RkStep* step = ss->step();
        Job* job = step->job();
        const string owner = job != nullptr && job->credential() != nullptr ? job->credential()->userName() : string();
        bool refused = false;
        if (verify.length() > 0 && owner != verify) {
            dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", verify.c_str(), sid.c_str());
            refused = true;
        } else if (step->isContainer() && (verify.length() > 0 || kind != TERMINATE_BY_REMOVE)) {
            if (kind == TERMINATE_BY_REMOVE) {
                dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", user.c_str(), sid.c_str());
                dprintfx(D_ALWAYS, "Step %s is container step which can not be terminated by non-administrator\n",
                         sid.c_str());
            } else {
                dprintfx(D_ALWAYS,
                         "TERMINATE: User %s can not vacate or send a signal to step %s because it is a container "
                         "step\n",
                         user.c_str(), sid.c_str());
            }
            refused = true;
        }
        if (refused) {
            ss->rel_stepRef(fn);
            status_ = send_ack(-3);
            return;
        }
        ss->Lock(fn);
        d->recordTerminator(ss, user);
        if (d->applyTerminate(ss, kind, sigGiven ? &sig : nullptr, true) == -4) reply = -4;
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        status_ = send_ack(reply);
    }
}
