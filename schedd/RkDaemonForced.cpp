// Forced state changes: the report a machine would have sent, injected on a
// thread of its own, and the purges through which undelivered orders report.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/common/CmdAuthentication.h"
#include "api/common/QvHoldParms.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// Gives null when the process object is not an RkDaemon; inject then skips the update.
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

const char* const CommFailure =
    "The Schedd daemon forced this job into reject state due to an internal communication error, attempting to "
    "communicate with startd on ";

// Injects code for machine rk of the step, under the step's lock.
void inject(ScheddStep* ss, QvMachine* rk, Status::state_code code, const string& message, const char* name) {
    // The lock covers the status change and the update together. The code that started the thread
    // has already taken a step reference, and the last line here gives it back, so callers must
    // not use the step after inject.
    ss->Lock(name);
    RkStep* step = ss->step();
    // The index has to be valid in both the step and the ScheddStep, so the smaller count bounds
    // the search: 4 and 3 give 3.
    const int n = step->machineCount() < ss->machineCount() ? step->machineCount() : ss->machineCount();
    for (int i = 0; i < n; ++i) {
        if (ss->getQvMachine(i) != rk) continue;
        // A machine without a status still gets its state update; only the message and the
        // completion record are left out.
        if (Status* st = step->machineStatus(*rk)) {
            st->setMessage(Status::MSG_ERROR, message);
            ss->setCompletionRecord(i, st);
        }
        if (RkDaemon* d = theDaemon()) d->updateJobStatus(ss, code, i);
        break;
    }
    ss->UnLock(name);
    ss->rel_stepRef(name);
}

string commFailureText(QvMachine* rk) {
    string text(CommFailure);
    text += rk != nullptr ? rk->name() : string("");
    text += ".\n";
    return text;
}

}  // namespace

void RkDaemon::forceIdle(ScheddStep* ss, int index) { forceIdle(ss, ss->getQvMachine(index)); }

// The reference is taken before the start so that the step lasts until the thread runs. inject
// releases it on the thread, or the failure branch does here when no thread starts.
void RkDaemon::forceIdle(ScheddStep* ss, QvMachine* rk) {
    ss->get_stepRef("forceIdle");
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::forceIdleThread, ss, rk, Thread::CONTROLLED_THREAD,
                                 "forceIdleThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n", ss->ssid().c_str(), rc);
        ss->rel_stepRef("forceIdle");
        return;
    }
    dprintfx(D_DAEMON, "forceIdle: Thread TI-%d successfully started to vacate step.\n", rc);
}

void RkDaemon::forceIdleThread(void* s, void* m) {
    QvMachine* rk = static_cast<QvMachine*>(m);
    inject(static_cast<ScheddStep*>(s), rk, Status::STATE_VACATED, commFailureText(rk), "forceIdleThread");
}

void RkDaemon::forceRemove(ScheddStep* ss, int index) { forceRemoveByMachine(ss, ss->getQvMachine(index)); }

// Unlike forceIdle, this looks at the machine's status first. A null machine or one not allocated
// to the step is only logged, and one already removed or completed is left alone.
void RkDaemon::forceRemoveByMachine(ScheddStep* ss, QvMachine* rk) {
    Status* st = rk != nullptr ? ss->step()->machineStatus(*rk) : nullptr;
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n", "forceRemove",
                 rk != nullptr ? rk->name().c_str() : "", ss->ssid().c_str());
        return;
    }
    if (st->state() == Status::STATE_REMOVED || st->state() == Status::STATE_COMPLETED) return;
    ss->get_stepRef("forceRemove");
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::forceRemoveThread, ss, rk,
                                 Thread::CONTROLLED_THREAD, "forceRemoveThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "forceRemove: Cannot start thread to remove step %s.  rc = %d\n", ss->ssid().c_str(), rc);
        ss->rel_stepRef("forceRemove");
        return;
    }
    dprintfx(D_DAEMON, "forceRemove: Thread TI-%d successfully started to remove step.\n", rc);
}

void RkDaemon::forceRemoveThread(void* s, void* m) {
    QvMachine* rk = static_cast<QvMachine*>(m);
    inject(static_cast<ScheddStep*>(s), rk, Status::STATE_REMOVED, commFailureText(rk), "forceRemoveThread");
}

// The step, the machine and a copy of the message travel in an array of three pointers. Once the
// thread has started, forceRejectThread owns the array and the copy; if it does not start, both
// are freed here. The caller's own string is not kept.
void RkDaemon::forceReject(ScheddStep* ss, QvMachine* rk, string& message) {
    ss->get_stepRef("forceReject");
    char** argv = new char*[3];
    argv[0] = reinterpret_cast<char*>(ss);
    argv[1] = reinterpret_cast<char*>(rk);
    argv[2] = reinterpret_cast<char*>(new string(message));
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::forceRejectThread, 3, argv,
                                 Thread::CONTROLLED_THREAD, "forceRejectThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "forceReject: Cannot start thread to reject step %s.  rc = %d\n", ss->ssid().c_str(), rc);
        delete reinterpret_cast<string*>(argv[2]);
        delete[] argv;
        ss->rel_stepRef("forceReject");
        return;
    }
    dprintfx(D_DAEMON, "forceReject: Thread TI-%d successfully started to reject step.\n", rc);
}

// The order must match the array filled in forceReject. The message is joined into text before the
// copy and the array are freed.
void RkDaemon::forceRejectThread(int, char** argv) {
    ScheddStep* ss = reinterpret_cast<ScheddStep*>(argv[0]);
    QvMachine* rk = reinterpret_cast<QvMachine*>(argv[1]);
    string* message = reinterpret_cast<string*>(argv[2]);
    string text("The Schedd daemon forced this step into reject state. ");
    text += *message;
    delete message;
    delete[] argv;
    inject(ss, rk, Status::STATE_REJECTED, text, "forceRejectThread");
}

// Reports on the calling thread; no step lock or reference is taken here and no message is set,
// unlike in inject.
int RkDaemon::purgeIdle(ScheddStep* ss, int index) { return updateJobStatus(ss, Status::STATE_VACATED, index); }

int RkDaemon::purgeReject(ScheddStep* ss, int index) { return updateJobStatus(ss, Status::STATE_REJECTED, index); }

namespace {
// A null job or an empty scheduler id counts as belonging to this scheduler.
bool ownScheduler(Job* j) {
    const char* id = j != nullptr ? j->schedulerId().c_str() : "";
    return *id == '\0' || strcmp(id, RkDaemon::OwnSchedulerId) == 0;
}
}  // namespace

// Steps of another scheduler get no hold command. The messages are copied under their read lock,
// which is let go before the command is built and sent.
void RkDaemon::holdStep(ScheddStep* ss, QvHoldType type) {
    RkStep* step = ss->step();
    if (!ownScheduler(step->job())) return;
    QvHoldParms* p = new QvHoldParms(CMD_FROM_SCHEDD);
    p->get_ref("holdStep");
    p->stepList.insert(ss->ssid());
    string text;
    step->messagesReadLock("holdStep");
    step->getMessages(text);
    step->messagesUnlock("holdStep");
    p->message = text;
    sendHoldCmd(p, type);
    p->rel_ref("holdStep");
}

void RkDaemon::holdJob(const string& job_id, QvHoldType type) {
    // Without a job to ask for its scheduler, whether there is a negotiator queue decides.
    bool send;
    if (ScheddJob* sj = findJob(job_id)) {
        send = sj->job() != nullptr ? ownScheduler(sj->job()) : hasNegotiatorQueue();
        sj->rel_jobRef("holdJob");
    } else {
        send = hasNegotiatorQueue();
    }
    if (!send) return;
    QvHoldParms* p = new QvHoldParms(CMD_FROM_SCHEDD);
    p->get_ref("holdJob");
    p->jobList.insert(job_id);
    sendHoldCmd(p, type);
    p->rel_ref("holdJob");
}

// Expects a reference held by the caller, who releases it afterwards. Command, user and time are
// filled in before enCryptData is called on the parameters. The uid stays the effective one if the
// name is empty, unknown or has an entry too large for the 1024 byte buffer.
void RkDaemon::sendHoldCmd(QvHoldParms* p, QvHoldType type) {
    p->setCmd(58);
    p->holdType = type;
    const string admin = getProcessUidName();
    struct passwd pw {}, *found = nullptr;
    char buf[1024];
    uid_t uid = geteuid();
    if (admin.length() > 0 && getpwnam_r(admin.c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        uid = found->pw_uid;
    p->setUid(uid);
    p->setName(admin);
    p->setTimeStamp(clock());
    if (enCryptData(p, p->encryptionData()) != 0)
        dprintfx(D_ALWAYS, "%s: The hold request cannot be sealed.\n", dprintf_command());
    queueNegotiator(new ScheddHoldOutboundTransaction(p));
}
