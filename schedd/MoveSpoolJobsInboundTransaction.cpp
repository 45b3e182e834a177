/*
 * Adopts one job sent by the spool move command: do_command reads the header and the job, enters
 * the job in the tree, takes its files, stores it, then tells its manager. Each stage is
 * acknowledged on the stream through answer; once a job is in hand, failures also go as text
 * through returnData. The helpers share job, sj, port_ and host_, so what they may do depends on
 * how far do_command has got. Ack 2 means drained or draining, 3 not inserted, 4 not found
 * afterwards, -1 a failed transfer or store.
 */
#include "schedd/MoveSpoolJobsInboundTransaction.h"

#include <algorithm>

#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"
#include "job/JobIdChangeRmEvent.h"
#include "queue/JobQueue.h"
#include "schedd/MoveSpoolJobsCMOutboundTransaction.h"
#include "schedd/MoveSpoolJobsResmgrOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {
const char* const Program = "qvrmovespool";
constexpr int StatusRecordsFirstVersion = 220;
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }
}  // namespace

MoveSpoolJobsInboundTransaction::~MoveSpoolJobsInboundTransaction() = default;

// Returns 0 to accept and 1 to refuse. A daemon peer passes at once, a user peer only if listed
// among the administrators; a stream without a peer identity falls through to the refusal.
int MoveSpoolJobsInboundTransaction::commandFilter() {
    // Moving jobs between schedds is the administrators' work.
    RkDaemon* d = theDaemon();
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    if (d != nullptr && who != nullptr) {
        if (who->isDaemon()) return 0;
        const auto& admins = d->administrators();
        if (who->isUser() && std::find(admins.begin(), admins.end(), who->userName) != admins.end()) return 0;
    }
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): The request from %s is refused: not from an administrator.\n",
             machine != nullptr ? machine->name().c_str() : "");
    // The refused request's records are still on the stream, and its sender
    // waits for an answer: the connection ends here, so he learns at once.
    status_ = 0;
    return 1;
}

int MoveSpoolJobsInboundTransaction::answer(int value) {
    ack = value;
    status_ = send_ack(value);
    return status_;
}

// Needs job, port_ and host_ set, so a failure before the job has arrived gets an ack but no text.
void MoveSpoolJobsInboundTransaction::returnData(int rc, const string& text, int flag) {
    message = text;
    theDaemon()->moveSpoolReturn(job, rc, text, flag, port_, host_, "MoveSpoolJobsInboundTransaction::do_command");
}

// Undoes an adoption once the job is in the tree. sj must be non-null and locked by do_command:
// both the lock and findJob's reference are given up here. The caller still has to call release()
// for its own reference on job.
void MoveSpoolJobsInboundTransaction::cleanUp() {
    static const char* const fn = "MoveSpoolJobsInboundTransaction::cleanUp";
    RkDaemon* d = theDaemon();
    d->clearSpoolDirectory(job, 1);
    d->terminateJob(job, 0, 0);
    sj->UnLock(fn);
    sj->rel_jobRef(fn);
    sj = nullptr;
}

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* const fn = "MoveSpoolJobsInboundTransaction::do_command";
    RkDaemon* d = theDaemon();
    if (d == nullptr) return;
    my_hostname = d->scheddHostName();
    myMachine = QvMachine::get_machine(my_hostname.c_str());
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", fn);

    // 1: where the results go and whose jobs these are.
    stream->decode();
    int last_job = 0;
    string orig_host;
    // The first record holds last_job, the port for results and the original host, in that order.
    // Nothing is adopted yet, so a failed read needs no undoing.
    if (!xdr_int(stream->xdrs(), &last_job)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        answer(-1);
        return;
    }
    dprintfx(D_COMMAND, "@@@ MoveSpoolJobsCmd lastjob %d\n", last_job);
    if (last_job == 1) dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", fn);
    if (!xdr_int(stream->xdrs(), &port_)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        answer(-1);
        return;
    }
    if (!stream->route(orig_host)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        answer(-1);
        return;
    }
    // The results go back to the host that asked, never elsewhere.
    host_ = machine != nullptr ? machine->name() : string();
    stream->skiprecord();
    if (!answer(1)) return;

    // 2: the job.
    stream->decode();
    Element* e = nullptr;
    // An element of another class leaves job null after the cast and is discarded below.
    if (Element::route_decode(*stream, e) && e != nullptr) job = dynamic_cast<RkJob*>(e);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from qvr_move_spool API %s.\n", fn, host_.c_str());
        if (e != nullptr) Element::discard(e);
        answer(-1);
        return;
    }
    // Keeps the job usable to the end of the method. Each later return calls release() last,
    // because it clears job, which returnData and cleanUp still need.
    job->get_ref(fn);
    jid = job->id();
    const bool interactive = job->isInteractive() != 0;
    auto release = [&]() {
        job->rel_ref(fn);
        job = nullptr;
    };

    // Tested before insertJob, so a drained or draining schedd has nothing to take back out of its
    // tree.
    const ScheddState state = d->scheddState();
    if (state == scheddDrained || state == scheddDraining) {
        stream->skiprecord();
        answer(2);
        returnData(-38,
                   RkDaemon::catalogMessage(60, 7, "%1$s: 2512-726 The Quarv_schedd on host %2$s is in the drained state.\n",
                                            Program, my_hostname.c_str()),
                   0);
        release();
        return;
    }
    // On refusal neither deleteJob nor cleanUp is called: the identifier belongs to a job already
    // managed here, which must stay.
    if (d->insertJob(job, 0) != 0) {
        stream->skiprecord();
        answer(3);
        returnData(-1,
                   RkDaemon::catalogMessage(60, 11,
                                            "%1$s: 2512-731 The Quarv_schedd on host %2$s is already managing a job "
                                            "that has the same job identifier as job %3$s.\n",
                                            Program, my_hostname.c_str(), jid.c_str()),
                   1);
        release();
        return;
    }
    // The lookup brings a reference that rel_jobRef gives back. If it fails, deleteJob undoes the
    // insertion, since cleanUp would need sj.
    sj = d->findJob(jid);
    if (sj == nullptr) {
        stream->skiprecord();
        answer(4);
        returnData(-33,
                   RkDaemon::catalogMessage(58, 18,
                                            "%s2539-843 The Schedd cannot find the recently arrived job %s in the job "
                                            "tree. No further processing of the job will occur.\n",
                                            "qvrmovespool: ", jid.c_str()),
                   0);
        d->deleteJob(job);
        release();
        return;
    }
    // Held while the job gets its new key, host and files and until it is stored; cleanUp lets it
    // go on a later failure.
    sj->Lock(fn);

    // Each step gets status records fit for this schedd.
    const int peerVersion = remoteVersion();
    JobStep::cursor_t c = nullptr;
    for (Step* st = job->getFirstJobStep(c); st != nullptr; st = job->getNextJobStep(c)) {
        ScheddStep* ss = d->findStep(st->id(), fn);
        if (ss == nullptr) continue;
        ss->Lock(fn);
        RkStep* step = ss->step();
        // Steps without machines are left as they came. For the others the sender's version
        // decides: 219 resets the dispatch usages, 220 calls initStatus.
        if (step->machineCount() > 0) {
            if (peerVersion < StatusRecordsFirstVersion) step->resetDispatchUsages();
            else ss->initStatus();
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }

    // A new spool key from this schedd; the job keeps its identifier, only
    // its schedd changes.
    d->setQueueKey(job, d->createCluster());
    job->keepJobId(true);
    // The former ids must be read before scheddHost changes and the new ones after it. Both lists
    // are filled by the same walk over the steps, so their entries correspond in the event sent at
    // the end.
    const string former_rmid = job->resmgrjobid();
    Vector<string> former_steps(0, 5), new_steps(0, 5);
    for (Step* st = job->getFirstJobStep(c = nullptr); st != nullptr; st = job->getNextJobStep(c)) {
        st->createResMgrId();
        former_steps.insert(st->resmgrid());
    }
    job->scheddHost(my_hostname);
    const string new_rmid = job->resmgrjobid();
    for (Step* st = job->getFirstJobStep(c = nullptr); st != nullptr; st = job->getNextJobStep(c)) {
        st->createResMgrId();
        new_steps.insert(st->resmgrid());
    }
    // Kept on the job because the startd transactions read the port and host from it for their own
    // reports.
    job->setMoveSpoolPort(port_);
    job->setMoveSpoolHost(host_);

    // Only a job that is not interactive brings files, and sender and receiver take turns over
    // them. On success do_command calls answer(1) four times for such a job and three times for an
    // interactive one.
    if (!interactive) {
        stream->skiprecord();
        answer(1);
        // Failures from here on follow one order: answer, returnData, cleanUp, release. Releasing
        // earlier would leave the other two without a job.
        if (!d->receiveSubmitExecutables(*stream, job)) {
            answer(-1);
            returnData(-6,
                       RkDaemon::catalogMessage(60, 14,
                                                "%1$s: 2512-727 The Quarv_schedd on host %2$s cannot receive the "
                                                "executables for job %3$s into the spool directory %4$s.\n",
                                                Program, my_hostname.c_str(), jid.c_str(),
                                                d->spool().spoolDirectory().c_str()),
                       0);
            cleanUp();
            release();
            return;
        }
        stream->decode();
        stream->skiprecord();
        answer(1);
        stream->decode();
        int follows = 0;
        if (!xdr_int(stream->xdrs(), &follows)) {
            answer(-1);
            returnData(-6,
                       RkDaemon::catalogMessage(60, 9,
                                                "%1$s: 2512-728 The Quarv_schedd on host %2$s cannot receive the user's "
                                                "job command file for job %3$s.\n",
                                                Program, my_hostname.c_str(), jid.c_str()),
                       0);
            cleanUp();
            release();
            return;
        }
        // Zero means that no job command file comes, and the job goes straight to the store.
        if (follows) {
            stream->skiprecord();
            if (!d->receiveSubmitUsersJCF(*stream, job)) {
                answer(-1);
                returnData(-6,
                           RkDaemon::catalogMessage(
                               60, 9, "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command file for job %3$s.\n",
                               Program, my_hostname.c_str(), jid.c_str()),
                           0);
                cleanUp();
                release();
                return;
            }
        }
    } else {
        answer(1);
    }

    JobQueue* q = d->spool().jobQueue();
    // A missing queue counts as a failed store. The closing answer(1) waits for the store, so the
    // sender hears of success only for a job that is in the queue.
    if (q == nullptr || q->store(*job) < 0) {
        answer(-1);
        returnData(-34,
                   RkDaemon::catalogMessage(2, 188, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", Program,
                                            jid.c_str()),
                   0);
        cleanUp();
        release();
        return;
    }
    answer(1);
    // Let go before the wait below, which would otherwise keep the job locked for the whole
    // exchange with the manager.
    sj->UnLock(fn);
    sj->rel_jobRef(fn);
    sj = nullptr;

    // Tell the manager that schedules the job.
    Semaphore sync(0, 0);
    MoveSpoolJobsCMOutboundTransaction* t;
    const string& sched = job->schedulerId();
    // An empty scheduler id counts as our own; only another, non-empty id leads to the resource
    // manager.
    const bool outside = sched.length() > 0 && sched != string(RkDaemon::OwnSchedulerId);
    if (outside) {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Resource Manager daemon for non-Quarv jobs.\n");
        t = new MoveSpoolJobsResmgrOutboundTransaction(job, orig_host, last_job, &sync);
    } else {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Central Manager daemon for Quarv jobs.\n");
        t = new MoveSpoolJobsCMOutboundTransaction(job, orig_host, last_job, &sync);
    }
    // Keeps t readable after the wait, when the queue may have dropped its own reference.
    t->get_ref(fn);
    const int queued = outside ? d->queueResourceManager(t) : d->queueNegotiator(t);
    int succeeded = 0;
    // Without a queued transaction nobody would post sync, and p() would block for good. As sync
    // lives on this stack, the method must not return before the post.
    if (queued) {
        // The manager queue's thread needs the control token to run the
        // transaction: it is given up for the wait.
        Thread::loseControl();
        sync.p();
        Thread::gainControl();
        succeeded = t->succeededFlag();
    }
    t->rel_ref(fn);
    // The change of identifiers is announced only if the manager's transaction succeeded;
    // otherwise the job stays stored here without an event.
    if (succeeded == 1) {
        dprintfx(D_FULLDEBUG, "Send QVR_JOB_ID_CHANGE_EVENT for job %s, the new job manager is %s.\n", former_rmid.c_str(),
                 my_hostname.c_str());
        JobIdChangeRmEvent* ev = new JobIdChangeRmEvent();
        ev->get_ref(fn);
        ev->schedulerId(job->schedulerId());
        ev->old_job_id = former_rmid;
        ev->new_job_id = new_rmid;
        ev->schedd_host = job->scheddHost();
        ev->old_step_ids = former_steps;
        ev->new_step_ids = new_steps;
        d->queueSchedulerEvent(ev);
    }
    release();
}
