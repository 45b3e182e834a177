#pragma once
// The spool's queue of jobs: each job, with all its steps, one row under its
// id. Job numbers are drawn from its next identifier ("QvObject.Job.next"),
// recorded once per IdRange numbers. A job's executables and its user's job
// command file are files of the queue, named as their spool files would be
// ("job%06d.ickpt.%d", "job%06d.jcf").
//
// A job is encoded and written under its store lock (JobStoreLock, which
// gives the lock order), so that steps of one job storing it at once, each
// holding its own step's write lock, neither wait on each other for ever nor
// leave an older state last. Call these holding no read lock on the job's
// steps: only write locks are lent to the encoder.
#include <functional>
#include <string>
#include <vector>

#include "queue/ObjectQueue.h"

class Job;
class Step;

class JobQueue : public ObjectQueue {
public:
    // The file names begin with no "job", which the spool's clean-up of
    // leftover job files would take for one of them.
    static constexpr const char* FileName = "qv_jobs.db";
    static constexpr const char* NextName = "QvObject.Job.next";
    static constexpr const char* OldSpoolName = "job_queue";
    static constexpr int IdRange = 100;

    // The callback owns the job it is given (no reference is held on it): it
    // keeps it with a reference or discards it.
    typedef std::function<int(Job*)> Callback;

    JobQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb);

    // Calls cb per stored job: the number of jobs, -1 when the spool cannot
    // be read. A row that does not decode to a job is logged and skipped.
    int scan(const Callback& cb);
    // The same over the old spool ("job_queue.pag"/".dir" beside the
    // database); next receives its next identifier (-1 when it has none).
    // Negative when not every job could be read.
    int scan_old_spool(const Callback& cb, int& next);
    // On disk before they return: 0, or negative (errno set) on failure.
    int store(Job& job);
    int update(Job& job);
    // The rewrite joins the next commit instead of waiting for its own: for
    // what may be lost in a crash without losing the job. 0, or -1 when the
    // job cannot be encoded.
    int updateDeferred(Job& job);
    // Rewrites the step's job, the step as it is now.
    int update(Step& step);
    // Deletes the job's row; the job is then never written again by any of
    // the calls above (they answer 0 and write nothing).
    int terminate(Job& job);

    // The job, its executables and its command file (when given) in one
    // commit, on disk before it returns: 0, or negative (errno set).
    int storeWithExecutables(Job& job, const std::vector<std::string>& executables,
                             const std::string* commandFile = nullptr);
    static std::string executableName(int key, int index);
    static std::string commandFileName(int key);
    // 1 found (bytes in out), 0 not in the queue, -1 failure.
    int executable(int key, int index, std::string& out);
    // The same for the job command file.
    int commandFile(int key, std::string& out);
    int hasExecutable(int key, int index);
    // Goes with the next commit.
    void removeExecutable(int key, int index);

private:
    static bool terminatedAlready(const Job& job);
};
