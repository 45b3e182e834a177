/*
 * Answers two kinds of job query: one sends whole jobs, the other sends counts per job state. Both
 * read and check the parameters through receiveParms, copy them into members, branch on the
 * QUERY_ALL bit and close the reply with an ending integer. The job query first collects
 * referenced steps, then derives the jobs from them and routes each under its read lock. The
 * summary query walks no steps; it takes ready counts from the daemon's summary index. References
 * taken on steps and jobs must be given back on every path, failures included.
 */
#include "resmgr/JobQueryTransactions.h"

#include <algorithm>
#include <vector>

#include "api/common/CmdAuthentication.h"
#include "api/common/QueryParms.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobSummary.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrStep.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

const char* peerName(Machine* m) { return m != nullptr ? m->name().data() : ""; }

// Reads the request's parameters and checks that they name the peer the
// transport authenticated. On any failure the ending integer alone answers
// (no user is known then) and null comes back.
QueryParms* receiveParms(UserCommand& t, Machine* peer) {
    QvStream& s = *t.getStream();
    auto* parms = new QueryParms(CMD_FROM_USER);
    s.decode();
    Element* e = parms;
    const int decoded = Element::route_decode(s, e);
    // Runs even when the decode failed, so the rest of the request is consumed before any reply is
    // written.
    const int skipped = s.skiprecord();
    bool accepted = false;
    if (!decoded || !skipped)
        dprintfx(D_ALWAYS, "Cannot receive query parameters from %s\n", peerName(peer));
    else if (checkCmdParms(s, parms) != 0)
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
    else
        accepted = true;
    // Ownership passes to the caller, which keeps the object in QObjPtr and discards it when the
    // command ends.
    if (accepted) return parms;
    Element::discard(parms);
    s.encode();
    t.send_ending_integer();
    return nullptr;
}

void copyList(const Vector<string>& from, Vector<string>& to) {
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// The step's job (with a reference), or null.
Job* jobOf(Step* s) {
    // The reference on the job is the caller's to release, and it is separate from the one held on
    // the step.
    ResMgrStep* r = dynamic_cast<ResMgrStep*>(s);
    return r != nullptr ? r->resMgrJob() : nullptr;
}

void lockJobRead(Job* job, const char* fn) {
    // The caller must already hold a reference on the job, and must pair this with unlockJob
    // before giving that reference back.
    Semaphore& lock = job->objectLock();
    dprintfx(D_LOCK, "%s: Attempting to lock Job %s for read, value = %d\n", fn, job->id().data(), lock.getValue());
    job->lockRead();
    dprintfx(D_LOCK, "%s: Got Job read lock, value = %d\n", fn, lock.getValue());
}

void unlockJob(Job* job, const char* fn) {
    dprintfx(D_LOCK, "%s: Releasing lock on Job %s , value = %d\n", fn, job->id().data(), job->objectLock().getValue());
    job->unlock();
}

// Whether name is one of list (an exact match); an empty list has none.
bool listed(const Vector<string>& list, const string& name) { return list.find(name) != 0; }

// The job part of a step id: all before its last '.', the step's number.
string jobPart(const string& step_id) {
    // For "a.12.0" the last dot is at index 4, so the result is "a.12". An id without a dot comes
    // back whole.
    const char* text = step_id.data();
    int cut = -1;
    for (int i = 0; i < step_id.length(); ++i)
        if (text[i] == '.') cut = i;
    return cut < 0 ? step_id : string(text, cut);
}

ResMgrDaemon* daemon() { return ResMgrDaemon::theResMgr; }

// Every step of the tree in key order, with a reference each; the tree's
// lock is held only while they are taken.
void allSteps(Vector<Step*>* v) {
    ResMgrDaemon* d = daemon();
    READ_LOCK(d->global_steppath.lock, "global_steppath");
    SimpleVector<BT_Path::PList> at(0, 5);
    for (Step* s = d->global_steppath.Path.locate_first(at); s != nullptr; s = d->global_steppath.Path.locate_next(at)) {
        // The reference keeps the step alive after the tree's lock is released; whoever receives
        // the vector must release every entry.
        s->get_ref(__PRETTY_FUNCTION__);
        v->insert(s);
    }
    RELEASE_LOCK(d->global_steppath.lock, "global_steppath");
}

}  // namespace

// ---------------------------------------------------------------- QueryJobs

QueryJobs::~QueryJobs() {
    // Covers a command that ended before its own discard. do_command sets the pointer to null
    // after discarding, so the object is not discarded twice.
    if (QObjPtr != nullptr) Element::discard(QObjPtr);
}

void QueryJobs::set_thread_control() { Thread::loseControl(); }

// Decides whether an element belongs in the reply. Only steps are ever held back, and only outside
// QUERY_ALL: if step_ids_list holds "a.1.0" alone, the result is 1 for that step and 0 for "a.1.1"
// of the same job. The list must therefore be filled before a job is routed.
int QueryJobs::enableRoute(Element* e) {
    if (CmdT & QUERY_ALL) return 1;
    if (e == nullptr || e->sub_type() != QV_StepType) return 1;
    return listed(step_ids_list, static_cast<Step*>(e)->id()) ? 1 : 0;
}

SimpleVector<int>* QueryJobs::specificationVector() {
    // Points into the request's parameters, so the result is valid only until do_command discards
    // them.
    return QObjPtr != nullptr && QObjPtr->specList.size() > 0 ? &QObjPtr->specList : nullptr;
}

int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    stream->encode();
    send_ending_integer();
    return status_;
}

// Accepts every step and records that one was seen, which scan_cmdjoblist reads afterwards. The
// job may be null: scan_cmdsteplist passes none.
int QueryJobs::check_step(Step*, Job*) {
    CmdStepFound = 1;
    return 1;
}

int QueryJobs::check_job(Job* job) {
    JobStep::cursor_t link = nullptr;
    // One refused step refuses the whole job; a job without steps passes.
    for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link))
        if (!check_step(s, job)) return 0;
    return 1;
}

void QueryJobs::do_command() {
    StubRequests::logCommand("QueryJobs", machine);
    // The low 24 bits of the route word hold the command; queryAll makes the same test to choose
    // the word for its reply.
    const bool schedd_form = (stream->routeFlag() & 0xFFFFFF) == 147;
    dprintfx(D_FULLDEBUG, schedd_form ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    QObjPtr = receiveParms(*this, machine);
    if (QObjPtr == nullptr) return;
    allowed_.assign(QObjPtr->specList);

    copyList(QObjPtr->userList, CmdUserList);
    copyList(QObjPtr->hostList, CmdHostList);
    copyList(QObjPtr->stepList, CmdStepList);
    copyList(QObjPtr->jobList, CmdJobList);
    copyList(QObjPtr->classList, CmdClassList);
    copyList(QObjPtr->groupList, CmdGroupList);
    CmdUser = QObjPtr->getName();
    CmdT = QObjPtr->getFlag();
    check_host = 0;
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", CmdUser.data(), peerName(machine));

    if (CmdT & QUERY_ALL) queryAll();
    else querySelected();

    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", CmdUser.data(), peerName(machine));
    Element::discard(QObjPtr);
    QObjPtr = nullptr;
}

void QueryJobs::queryAll() {
    Vector<Step*> steps(0, 5);
    allSteps(&steps);
    stream->encode();
    const RouteFlag_t word = (stream->routeFlag() & 0xFFFFFF) == 147 ? QueryJobScheddRoute : QueryJobsRoute;
    stream->routeFlag(word);
    string last_job;
    bool have_last = false;
    for (int i = 0; i < steps.size(); ++i) {
        const string job_part = jobPart(steps[i]->id());
        // Steps come in key order, so comparing with the previous job is enough to send each job
        // once: "a.1.0", "a.1.1", "a.2.0" send a.1 and then a.2. last_job changes only once a job
        // was found, so a step without one does not suppress the next step of the same job.
        if (have_last && job_part == last_job) continue;
        Job* job = jobOf(steps[i]);
        if (job == nullptr) continue;
        last_job = job_part;
        have_last = true;
        lockJobRead(job, __PRETTY_FUNCTION__);
        bool failed = false;
        if (check_job(job)) {
            dprintfx(D_FULLDEBUG, "QueryJobs: send job %s\n", job->id().data());
            Element* e = job;
            status_ = stream->route(e);
            if (!status_) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
                stream->routeFlag(0);
                failed = true;
            }
        }
        unlockJob(job, __PRETTY_FUNCTION__);
        job->rel_ref(__PRETTY_FUNCTION__);
        // Leaves the loop only after the job is unlocked and released. The step references are
        // still given back below.
        if (failed) break;
    }
    dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
    send_ending_integer();
    release_refs(&steps);
    stream->routeFlag(0);
}

void QueryJobs::querySelected() {
    Vector<Step*> v(0, 5);
    // Explicit ids take precedence: the host, user, class and group filters apply only when both
    // the job list and the step list are empty.
    if (CmdJobList.size() > 0) {
        scan_cmdjoblist(&v);
        if (CmdStepList.size() > 0) scan_cmdsteplist(&v);
    } else if (CmdStepList.size() > 0) {
        scan_cmdsteplist(&v);
    } else {
        Vector<Step*> all(0, 5);
        allSteps(&all);
        for (int i = 0; i < all.size(); ++i) {
            Step* s = all[i];
            Job* job = jobOf(s);
            if (job == nullptr) {
                s->rel_ref(__PRETTY_FUNCTION__);
                continue;
            }
            // The filters combine with "and": QUERY_HOST with QUERY_CLASS needs a match in both
            // lists. A flag whose list is empty matches nothing, while no flags at all let every
            // step with a job through.
            bool pass = true;
            if (CmdT & QUERY_HOST) pass = listed(CmdHostList, job->scheddHost());
            if (pass && (CmdT & QUERY_USER))
                pass = job->credential() != nullptr && listed(CmdUserList, job->credential()->userName());
            if (pass && (CmdT & QUERY_CLASS)) pass = listed(CmdClassList, s->getStepVars().jobClass);
            if (pass && (CmdT & QUERY_GROUP)) pass = listed(CmdGroupList, s->getStepVars().group);
            if (pass && check_step(s, job)) {
                // A second reference for v, because the one taken by allSteps is released at the
                // end of this pass whether or not the step was chosen.
                s->get_ref(__PRETTY_FUNCTION__);
                v.insert(s);
            }
            job->rel_ref(__PRETTY_FUNCTION__);
            s->rel_ref(__PRETTY_FUNCTION__);
        }
    }
    stream->encode();
    route_joblist(&v, (CmdT & QUERY_MEDIUM) ? QueryJobMediumCmd : QueryJobsCmd);
    send_ending_integer();
    release_refs(&v);
}

void QueryJobs::scan_cmdsteplist(Vector<Step*>* v) {
    if (CmdStepList.size() == 0) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    ResMgrDaemon* d = daemon();
    for (int i = 0; i < CmdStepList.size(); ++i) {
        const string& id = CmdStepList[i];
        dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath\n", __PRETTY_FUNCTION__);
        // A step that is found comes with a reference: it either moves into v or is released when
        // check_step refuses it. An id named twice puts the step in v twice, each entry with its
        // own reference.
        Step* s = d->global_steppath.find(&id);
        dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath\n", __PRETTY_FUNCTION__);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", id.data());
            continue;
        }
        if (check_step(s, nullptr)) v->insert(s);
        else s->rel_ref(__PRETTY_FUNCTION__);
    }
}

void QueryJobs::scan_cmdjoblist(Vector<Step*>* v) {
    if (CmdJobList.size() == 0) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    for (int i = 0; i < CmdJobList.size(); ++i) {
        string id = CmdJobList[i];
        // Reset for each id; otherwise a hit for the first job would hide that the second does not
        // exist.
        CmdStepFound = 0;
        daemon()->scan_steps(v, &id, this);
        if (CmdStepFound == 0) dprintfx(D_ALWAYS, "Job %s does not exist\n", id.data());
    }
}

int QueryJobs::route_joblist(Vector<Step*>* v, int command) {
    std::vector<Job*> jobs;
    for (int i = 0; i < v->size(); ++i) {
        Step* s = (*v)[i];
        // All ids are gathered before the first job is routed, since enableRoute looks them up to
        // leave out the steps that were not selected.
        step_ids_list.insert(s->id());
        Job* job = jobOf(s);
        if (job == nullptr) continue;
        // Each distinct job keeps exactly one reference. Three steps from two jobs yield three
        // references, of which the duplicate is returned here and the other two after sending.
        if (std::find(jobs.begin(), jobs.end(), job) != jobs.end()) job->rel_ref(__PRETTY_FUNCTION__);
        else jobs.push_back(job);
    }
    int all_sent = 1;
    for (Job* job : jobs) {
        // After a failed send nothing more is written, but the loop runs on to release the
        // remaining jobs.
        if (all_sent) {
            stream->routeFlag(OutboundTransAction::makeRouteFlag(QV_XactResd, QV_XactCommand, command));
            lockJobRead(job, __PRETTY_FUNCTION__);
            Element* e = job;
            if (!stream->route(e)) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
                all_sent = 0;
            }
            unlockJob(job, __PRETTY_FUNCTION__);
            stream->routeFlag(0);
        }
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    jobs.clear();
    step_ids_list.clear();
    return all_sent;
}

void QueryJobs::release_refs(Vector<Step*>* v) {
    for (int i = 0; i < v->size(); ++i) (*v)[i]->rel_ref(__PRETTY_FUNCTION__);
    // Emptying the vector keeps a later call from releasing the same references again.
    v->clear();
}

// ------------------------------------------------------ QueryJobQueueSummary

QueryJobQueueSummary::~QueryJobQueueSummary() {
    if (QObjPtr != nullptr) Element::discard(QObjPtr);
}

void QueryJobQueueSummary::set_thread_control() { Thread::loseControl(); }

SimpleVector<int>* QueryJobQueueSummary::specificationVector() {
    return QObjPtr != nullptr && QObjPtr->specList.size() > 0 ? &QObjPtr->specList : nullptr;
}

namespace {
// The counts of one slot each, in JobSummaryIndex's order.
void addCounts(JobSummary* s, const JobSummaryIndex::Counts& c) {
    // Adds to what the summary already holds instead of replacing it, so repeated calls
    // accumulate.
    s->set_running_count(s->get_running_count() + c[JobSummaryIndex::Running]);
    s->set_pending_count(s->get_pending_count() + c[JobSummaryIndex::Pending]);
    s->set_waiting_count(s->get_waiting_count() + c[JobSummaryIndex::Waiting]);
    s->set_held_count(s->get_held_count() + c[JobSummaryIndex::Held]);
    s->set_preempted_count(s->get_preempted_count() + c[JobSummaryIndex::Preempted]);
}
}  // namespace

void QueryJobQueueSummary::update_job_summary(JobSummary* s, Step* step) {
    const int slot = JobSummaryIndex::slotOf(step);
    // A negative slot means the step is counted nowhere.
    if (slot < 0) return;
    JobSummaryIndex::Counts one{};
    // All other slots are zero, so a step in the Held slot raises the held count by 1 and leaves
    // the other four unchanged.
    one[static_cast<size_t>(slot)] = 1;
    addCounts(s, one);
}

void QueryJobQueueSummary::do_command() {
    StubRequests::logCommand("QueryJobQueueSummary", machine);
    dprintfx(D_FULLDEBUG, "Got Query job summary command\n");
    QObjPtr = receiveParms(*this, machine);
    if (QObjPtr == nullptr) return;

    copyList(QObjPtr->userList, CmdUserList);
    copyList(QObjPtr->classList, CmdClassList);
    copyList(QObjPtr->groupList, CmdGroupList);
    CmdUser = QObjPtr->getName();
    CmdT = QObjPtr->getFlag();

    if (CmdT & QUERY_ALL) summaryAll();
    else summaryByName();

    dprintfx(D_ALWAYS, "qvq: by %s from %s: end\n", CmdUser.data(), peerName(machine));
    Element::discard(QObjPtr);
    QObjPtr = nullptr;
}

void QueryJobQueueSummary::summaryAll() {
    auto* summary = new JobSummary(string(""));
    // The totals come from the index, so no step or job is locked here.
    addCounts(summary, daemon()->jobSummaries().totals());

    stream->encode();
    stream->routeFlag(QueryJobSummaryAllRoute);
    Element* e = summary;
    status_ = stream->route(e);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send job summary %s\n", summary->get_name().data());
        stream->routeFlag(0);
    }
    dprintfx(D_ALWAYS, "%s: job summary sent\n", __PRETTY_FUNCTION__);
    send_ending_integer();
    stream->routeFlag(0);
    // The summary belongs to this method and is discarded whether or not the send succeeded.
    Element::discard(summary);
}

void QueryJobQueueSummary::summaryByName() {
    // The user wins over the class, the class over the group.
    std::vector<JobSummaryIndex::Row> rows;
    // With QUERY_CLASS and QUERY_GROUP both set, the class rows are sent. With none of the three
    // flags rows stays empty, and the reply carries no summary, just the ending integer.
    if (CmdT & QUERY_USER) rows = daemon()->jobSummaries().rows(JobSummaryIndex::ByUser);
    else if (CmdT & QUERY_CLASS) rows = daemon()->jobSummaries().rows(JobSummaryIndex::ByClass);
    else if (CmdT & QUERY_GROUP) rows = daemon()->jobSummaries().rows(JobSummaryIndex::ByGroup);
    std::vector<JobSummary*> summaries;
    summaries.reserve(rows.size());
    for (const JobSummaryIndex::Row& r : rows) {
        auto* summary = new JobSummary(r.name);
        addCounts(summary, r.counts);
        summaries.push_back(summary);
    }

    stream->encode();
    stream->routeFlag(QueryJobSummaryByNameRoute);
    for (JobSummary* summary : summaries) {
        Element* e = summary;
        // A failed send does not end the loop, so every summary still reaches its discard.
        if (!stream->route(e)) dprintfx(D_ALWAYS, "Cannot send job %s\n", summary->get_name().data());
        Element::discard(summary);
    }
    summaries.clear();
    send_ending_integer();
    stream->routeFlag(0);
}
