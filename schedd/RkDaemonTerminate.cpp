// The end of a job after its last step: output files, the reservation of a
// recurring job, and then the job back to idle or terminated.
#include <cstring>
#include <shared_mutex>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvMCluster.h"
#include "fwork/AllCommands.h"
#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Reservation.h"
#include "queue/JobQueue.h"
#include "schedd/RecurringJobArrivedOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

void releaseJob(ScheddJob* sj, const char* fn) {
    const string id = sj->job() != nullptr ? sj->job()->id() : string();
    const int left = sj->rel_jobRef(fn);
    if (left > 0)
        dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), left);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), left);
}

string submittingUser(Job* job) {
    Credential* c = job->submittingCredential() != nullptr ? job->submittingCredential() : job->credential();
    return c != nullptr ? c->userName() : string();
}

}  // namespace

void RkDaemon::startStepsTerminatedThread(ScheddJob* sj) {
    static const char* const fn = "int RkDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (sj == nullptr) return;
    // During the recovery the job ends once every job is back.
    if (spool_ && spool_->recovering() && sj->job() != nullptr) {
        spool_->deferTermination(sj->job());
        return;
    }
    const string id = sj->job() != nullptr ? sj->job()->id() : string();
    const int n = sj->get_jobRef(fn);
    dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n", fn, id.c_str(), n);
    endWorkerStarting();
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::stepsTerminatedThread, sj, 0, "stepsTerminatedThread");
    if (rc < 0) {
        endWorkerDone();
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn, id.c_str(), rc);
        releaseJob(sj, fn);
    } else {
        dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", fn, rc,
                 id.c_str());
    }
}

void RkDaemon::stepsTerminatedThread(void* arg) {
    static const char* const fn = "static void RkDaemon::stepsTerminatedThread(void*)";
    ScheddJob* sj = static_cast<ScheddJob*>(arg);
    RkDaemon* d = theRkDaemon;
    if (d != nullptr) d->stepsHaveTerminated(sj);
    releaseJob(sj, fn);
    if (d != nullptr) d->endWorkerDone();
}

int RkDaemon::getRemoteScheddList(const string&, std::vector<QvMachine*>&, void*) { return 1; }

string RkDaemon::localMClusterName() {
    if (QvConfig::this_cluster == nullptr) return string();
    QvMCluster* mc = QvConfig::this_cluster->getMCluster("RkDaemon::localMClusterName");
    if (mc == nullptr) return string();
    string name = mc->name();
    mc->rel_ref("RkDaemon::localMClusterName");
    return name;
}

RkDaemon::ReservationOutlook RkDaemon::reservationOutlook(const string& rid) {
    Reservation* r = nullptr;
    {
        std::shared_lock<std::shared_mutex> g(spool().reservationTreeLock());
        auto it = spool().reservationTree().find(rid.c_str());
        if (it != spool().reservationTree().end()) {
            r = it->second;
            r->get_ref("RkDaemon::stepsHaveTerminated");
        }
    }
    if (r == nullptr) return ResNotFound;
    ReservationOutlook out = ResOneTime;
    if (r->isRecurringReservation()) {
        const time_t next = r->nextOccurrence(clock());
        const time_t expires = r->getReservationExpiration();
        out = (expires == -1 || expires >= next) ? ResRecurringRemaining : ResRecurringExpiring;
    }
    r->rel_ref("RkDaemon::stepsHaveTerminated");
    return out;
}

void RkDaemon::stepsHaveTerminated(ScheddJob* sj) {
    static const char* const fn = "void RkDaemon::stepsHaveTerminated(ScheddJob*)";
    RkJob* job = sj->job();
    if (job == nullptr) return;
    sj->Lock(fn);
    const string jobId = job->id();
    if (!job->clusterOutputFileList().empty()) {
        ClusterInfo* info = job->clusterInfo();
        const string local = localMClusterName();
        if (info != nullptr && info->submittingCluster.length() > 0 && info->submittingCluster != local) {
            std::vector<QvMachine*> schedds;
            if (getRemoteScheddList(info->submittingCluster, schedds, nullptr) != 0 || schedds.size() == 0) {
                string msg;
                dprintfToBuf(msg, 0x82, 56, 15,
                             "Quarvel cannot copy output files from cluster %s to cluster %s for job %s because a "
                             "machine could not be found to send the CopyOutput transaction to in cluster %s.\nOutput "
                             "files for job %s have not been removed from cluster %s.\n",
                             local.c_str(), info->submittingCluster.c_str(), jobId.c_str(),
                             info->submittingCluster.c_str(), jobId.c_str(), local.c_str());
                dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, msg.c_str());
                string user = submittingUser(job), host = job->submitHost(), subject = jobId;
                sendRemoteMail(user, host, subject, msg, nullptr);
                clearSpoolDirectory(job, 1);
                terminateJob(job, 1, 0);
            }
            // A found schedd gets the output copy, which ends the job there;
            // the copy comes with the multicluster work.
            sj->UnLock(fn);
            return;
        }
        string msg;
        if (job->copyLocalClusterOutputFiles(msg) != 0) {
            dprintfx(D_ALWAYS, "%s: %s", fn, msg.c_str());
            string user = submittingUser(job), host = job->submitHost(), subject = jobId;
            sendRemoteMail(user, host, subject, msg, nullptr);
        } else {
            dprintfToBuf(msg, 0x82, 56, 16,
                         "All output files specified in the cluster_output_file statements have been copied.\n");
            dprintfx(D_ALWAYS, "%s: %s", fn, msg.c_str());
            if (job->jobNotification()) {
                string user = submittingUser(job), host = job->submitHost(), subject = jobId;
                sendRemoteMail(user, host, subject, msg, nullptr);
            }
        }
    }
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstJobStep(c);
    bool remove = true;
    const bool bound = first != nullptr && first->isBoundToReservation();
    if (bound) {
        const string rid = first->reservationId();
        const char* sid = first->id().c_str();
        switch (reservationOutlook(rid)) {
            case ResNotFound:
                dprintfx(D_TREES | D_RESERVATION,
                         "stepsHaveTerminated: reservation %s which step %s is bound to is not found. Terminate the job.\n",
                         rid.c_str(), sid);
                break;
            case ResOneTime:
                dprintfx(D_TREES | D_RESERVATION,
                         "stepsHaveTerminated: reservation %s is a one-time reservation. remove job step %s.\n",
                         rid.c_str(), sid);
                break;
            case ResRecurringRemaining:
                remove = false;
                dprintfx(D_TREES | D_RESERVATION,
                         "stepsHaveTerminated: reservation %s is a recurring reservation with remaining occurrences. "
                         "Do not remove job step %s.\n",
                         rid.c_str(), sid);
                break;
            case ResRecurringExpiring:
                dprintfx(D_TREES | D_RESERVATION,
                         "stepsHaveTerminated: reservation %s is a recurring reservation, but it is about to expire. "
                         "remove job step %s.\n",
                         rid.c_str(), sid);
                break;
        }
    }
    const string& sched = job->schedulerId();
    if (sched.length() == 0 || sched == OwnSchedulerId) clearSpoolDirectory(job, remove ? 1 : 0);
    if (bound && !remove) {
        c = nullptr;
        for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) {
            RkStep* rs = dynamic_cast<RkStep*>(s);
            ScheddStep* ss = findStep(s->id(), fn);
            if (ss == nullptr) continue;
            ss->Lock(fn);
            s->acct_finished(0);
            if (rs != nullptr) {
                rs->flushPending(false);
                rs->vacatePending(false);
            }
            s->restoreStepToIdle(true);
            requeueStep(ss, Step::STATE_IDLE);
            preserveStep(s);
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
        sj->restoreJobToIdle();
        queueJobUpdateToNegotiator(new RecurringJobArrivedOutboundTransaction(RecurringJobArrivedCmd, sj));
    } else {
        terminateJob(job, 1, 1);
    }
    sj->UnLock(fn);
}
