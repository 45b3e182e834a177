/*
 * Overrides of the step's later work go through rec(), which writes the call's text and lock tags
 * to a CallLog and passes back the answer the override gave it, often one a test preset in a
 * public field. HeldStep puts such a step into a job and holds that job, so a test can drive the
 * code and then compare what take() returns. The log belongs to the test and must outlive the
 * steps that write to it.
 */
#pragma once
// A startd step that records each call of the later work with its arguments
// and the locks its thread holds ("[step]" the step's write lock, "[hstatus]"
// the children-status lock, "[table]" the starter table's write lock), so
// the table's tests keep their meaning when the real bodies land.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "FunctorKind.h"
#include "job/Job.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"

class CallLog {
public:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(s);
    }
    // Swapping empties the log under the mutex, so each take() returns only the calls since the
    // one before.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        out.swap(calls_);
        return out;
    }

private:
    std::mutex m_;
    std::vector<std::string> calls_;
};

class RecordingStep : public StartdStep {
public:
    // Counts over every instance and is not reset here, so compare it with a value read
    // beforehand.
    static inline std::atomic<int> destroyed{0};

    // The status is the step's own member, so a test sets the state through own_status. A null log
    // turns recording off but keeps the preset answers.
    explicit RecordingStep(CallLog* log, int flags = 0) : StartdStep(flags), log_(log) { status(&own_status); }
    ~RecordingStep() override { ++destroyed; }

    int start_rc = 1;
    int smt_rc = 0;
    int reconstruct_rc = 1;
    int sharing = SHARED;
    int wants_cpus = 0;
    int affinity = 0;
    Status own_status;

    int initialize() override { return rec("initialize", 1); }
    int start_job() override { return rec("start_job", start_rc); }
    int fetchJob() override { return rec("fetchJob", 0); }
    // real_pass: the real hand-over to the starter runs after the record.
    bool real_pass = false;
    // The record comes first, so the log shows the call even when the real hand-over fails.
    int pass_open_socket(QvStream& stream, int value) override {
        int rc = rec("pass_open_socket(" + std::to_string(value) + ")", 0);
        return real_pass ? StartdStep::pass_open_socket(stream, value) : rc;
    }
    int processStatus() override { return rec("processStatus", 0); }
    void queueDeferredStatus() override { rec("queueDeferredStatus", 0); }
    // decr_on_reap: lowers the shutdown count as the real reaping will.
    bool decr_on_reap = false;
    // Recorded before the count drops, so a thread that waits for the count finds this call
    // already in the log.
    void reaper(int status) override {
        rec("reaper(" + std::to_string(status) + ")", 0);
        if (decr_on_reap && Startd::theStartd) Startd::theStartd->Starters.decrShutdownActiveCount();
    }
    void failedRecovery() override { rec("failedRecovery", 0); }
    // Only the first argument is recorded.
    int reconstruct(const char* file, const char*) override {
        return rec(std::string("reconstruct(") + file + ")", reconstruct_rc);
    }
    int move_files() override { return rec("move_files", 0); }
    int sendHierarchicalStatus(int f) override { return rec("sendHierarchicalStatus(" + std::to_string(f) + ")", 0); }
    // The int pointer is neither recorded nor written through; vacate_order treats its own the
    // same way.
    int kill_job(int kind, int*) override { return rec("kill_job(" + std::to_string(kind) + ")", 0); }
    int vacate_order(int sig, int*) override { return rec("vacate_order(" + std::to_string(sig) + ")", 0); }
    void restoreSMT() override { rec("restoreSMT", 0); }
    int disableSMT() override { return rec("disableSMT", smt_rc); }
    int enableSMT(int state) override { return rec("enableSMT(" + std::to_string(state) + ")", smt_rc); }
    void rejectJob(int code, const string&) override { rec("rejectJob(" + std::to_string(code) + ")", 0); }
    int setupWallClock() override { return rec("setupWallClock", 0); }
    int createWLMClass(int e) override { return rec("createWLMClass(" + std::to_string(e) + ")", 0); }
    int createCpuTranslationFile() override { return rec("createCpuTranslationFile", 0); }
    QvAdapter* traverseSwitchTables(StepSwitchTableFunctor& f) override {
        const std::string kind = functorKind(f);
        rec("traverseSwitchTables(" + kind + ", " + f._name.data() + ")", 0);
        // Done after the record, and only for an unload, so code that looks at the table count
        // afterwards sees 0.
        if (kind == "UnloadSWT" && unload_clears) switchTableCount(0);
        return nullptr;
    }
    int restoreLocalNetworkTables() override {
        rec("restoreLocalNetworkTables", 0);
        return 1;
    }
    // This answer and the next two leave no record, so asking for them does not change the
    // expected call list.
    int sharingType() override { return sharing; }
    int wantsCpuAssignment() override { return wants_cpus; }
    int needsAffinity() override { return affinity; }
    bool unload_clears = false;
    // The calls of the step's end.
    int recollect_rc = 0;
    int reCollectHierStatus() override { return rec("reCollectHierStatus", recollect_rc); }
    // Positive: a recovery starter was started (0 or less lets the step die).
    int recover_rc = 1;
    int recover_starter() override { return rec("recover_starter", recover_rc); }
    void set_best_usage() override { rec("set_best_usage", 0); }
    void last_acct_event() override { rec("last_acct_event", 0); }
    void createCpuAssignmentFile() override { rec("createCpuAssignmentFile", 0); }
    void stopCkptInterval() override { rec("stopCkptInterval", 0); }
    bool preempt() override { return rec("preempt", 1) != 0; }
    // The cast makes an unsigned 4294967295 read as "cleanup_dir(-1)".
    void cleanup_dir(unsigned uid) override { rec("cleanup_dir(" + std::to_string(static_cast<int>(uid)) + ")", 0); }

private:
    // The tags describe the moment of the call and keep a fixed order: reaper(0) under the step's
    // and the table's write locks gives "reaper(0) [step] [table]".
    int rec(const std::string& what, int rc) {
        if (log_ == nullptr) return rc;
        std::string s = what;
        Thread* self = Thread::getThread();
        // A caller without a Thread object is recorded without tags.
        if (self != nullptr) {
            // Only write locks held by this very thread count; a read lock, or another thread's
            // write lock, adds nothing.
            if (writeLockHolder() == self->thread_id()) s += " [step]";
            if (getHStatusLock().getWriteLockHolder() == self) s += " [hstatus]";
            if (Startd::theStartd && Startd::theStartd->Starters.getLock().getWriteLockHolder() == self)
                s += " [table]";
        }
        log_->add(s);
        return rc;
    }
    CallLog* log_;
};

// A step of its own job; the caller holds one reference on the job, which
// it gives back with release().
struct HeldStep {
    // The job reference is taken before the step is added, and the step's id, key, task count and
    // state are set before the job sees it.
    HeldStep(CallLog* log, const char* id, int key = -1, int tasks = 1) {
        job = new Job;
        job->get_ref("test");
        step = new RecordingStep(log);
        step->id(string(id));
        step->jobKey(key);
        step->taskcount(tasks);
        step->own_status.state(Status::STATE_RUNNING);
        job->addStep(step);
    }
    ~HeldStep() { release(); }
    // Clearing job makes a second call harmless, so the destructor after an explicit release()
    // does not give the reference back twice.
    void release() {
        if (job != nullptr) job->rel_ref("test");
        job = nullptr;
    }
    Job* job;
    RecordingStep* step;
};
