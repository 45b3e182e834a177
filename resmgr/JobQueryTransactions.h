#pragma once
// The job queries of the resource manager: the jobs it knows (31) and the
// job queue summary (231), read from its job and step trees.
//
// Both read one QueryParms and answer with their objects, then the ending
// integer. The parameters must name the user the transport authenticated
// (a daemon's carry a valid seal); parameters that do not, or that cannot
// be decoded, get the ending integer alone, so that no request runs on
// defaults.
#include "fwork/SpecificationSet.h"
#include "fwork/UserCommand.h"
#include "sdo/stream/RouteFlag.h"

class JobSummary;
class QueryParms;

// The answers' route words: source resource manager, destination the
// command (or the interface for a summary by name), then the command.
constexpr RouteFlag_t QueryJobsRoute = 0xC100001F;
constexpr RouteFlag_t QueryJobScheddRoute = 0xC1000093;
constexpr RouteFlag_t QueryJobMediumRoute = 0xC10000E8;
constexpr RouteFlag_t QueryJobSummaryAllRoute = 0xC10000E7;
constexpr RouteFlag_t QueryJobSummaryByNameRoute = 0xC80000E7;

class QueryJobs : public UserCommand {
public:
    QueryJobs(QvStream& s, Machine* m) : UserCommand(s, m) {}
    ~QueryJobs() override;
    void set_thread_control() override;
    // With QUERY_ALL every element goes; otherwise a step only when its id
    // is in step_ids_list.
    int enableRoute(Element* e) override;
    // The attributes the request names; null (all) when it names none.
    SimpleVector<int>* specificationVector() override;
    int allowsSpecification(int spec) override {
        return QObjPtr == nullptr || allowed_.empty() || allowed_.has(spec) ? 1 : 0;
    }
    void do_command() override;
    // Answers a request that failed validation with the ending integer.
    int validateFailure() override;
    // Accepts every step and notes that one was found.
    int check_step(Step* step, Job* job) override;
    // 0 at the first step check_step refuses, else 1.
    int check_job(Job* job);

    // The steps of the listed ids, with a reference each; a missing one is
    // logged ("Step %s does not exist\n").
    void scan_cmdsteplist(Vector<Step*>* v);
    // The steps of the listed jobs; a job without any is logged ("Job %s
    // does not exist\n").
    void scan_cmdjoblist(Vector<Step*>* v);
    // Sends the jobs of the steps in v once each, in the order of their
    // first step in v, carrying only the steps of v: 1 when all went.
    int route_joblist(Vector<Step*>* v, int command);
    static void release_refs(Vector<Step*>* v);

    // Owned from the decoding until the answer went.
    QueryParms* QObjPtr = nullptr;

private:
    void queryAll();
    void querySelected();
    // specificationVector() as a set.
    SpecificationSet allowed_;
};

class QueryJobQueueSummary : public UserCommand {
public:
    QueryJobQueueSummary(QvStream& s, Machine* m) : UserCommand(s, m) {}
    ~QueryJobQueueSummary() override;
    void set_thread_control() override;
    SimpleVector<int>* specificationVector() override;
    void do_command() override;
    // Counts one step by its state and flags.
    static void update_job_summary(JobSummary* s, Step* step);

    QueryParms* QObjPtr = nullptr;

private:
    void summaryAll();
    void summaryByName();
};
