#pragma once
// A job: its number and id, the schedd that holds it, who submitted it, and
// its steps in order.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/StepList.h"
#include "sdo/ContextRef.h"
#include "sdo/stream/RouteFlag.h"
#include "thread/LockTrace.h"

class Job : public Context {
public:
    // The lock trace name of a job's object lock, "Lock for Job <id>".
    struct LockName {
        char text[QV_LOCK_NAME_SIZE];
        explicit LockName(const string& id) { snprintf(text, sizeof text, "Lock for Job %s", id.data()); }
    };
    enum step_type : int { BATCH = 0, INTERACTIVE = 1 };

    Job() = default;
    ~Job() override;

    QV_Type sub_type() const override { return QV_JobType; }
    const char* type_name() const override { return "Job"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    // The steps of a decoded step list learn their job.
    int decode(QV_Specification spec, QvStream& s) override;

    // The route of a job command file reparsed as the job's user: source
    // API (8), destination schedd (2), the filter code in the low 24 bits.
    static constexpr RouteFlag_t ReparseRoute = 0x82000000;
    static bool onReparseRoute(RouteFlag_t f) { return (f & 0xFF000000u) == ReparseRoute; }
    // On the reparse route only what a job command file sets: the step
    // count, then per step its variables (their entries and a closing 0),
    // the number of its tasks (nodes in order, each node's tasks in order)
    // and each task's program and arguments (two strings). Decoding puts
    // them into this job's steps and tasks in order: the owner, credential,
    // ids, cluster information, states and dispatch data of the job stay
    // as they are, and so does each step's flag word but for the
    // scale-across bit, which follows the cluster option received. A step
    // count that differs fails; tasks beyond either side's count are read
    // and dropped. Other routes carry nothing here.
    int routeFastPath(QvStream& s) override;

    // Its id is the key.
    virtual Element* key() const;
    virtual int matches(Element* e);
    virtual int enableRoute() { return 1; }

    // The steps in order: null at the end.
    Step* getFirstJobStep(JobStep::cursor_t& link) { return _steps.getFirstJobStep(link); }
    Step* getNextJobStep(JobStep::cursor_t& link) { return _steps.getNextJobStep(link); }
    virtual Step* getFirstCoscheduleStep(JobStep::cursor_t&) { return nullptr; }
    virtual Step* getNextCoscheduleStep(JobStep::cursor_t&) { return nullptr; }
    StepList& stepList() { return _steps; }
    // Appends the step (one reference) and makes this its job.
    void addStep(Step* s);
    int stepCount() { return _steps.size(); }

    int number() const { return _number; }
    void number(int n) { _number = n; }
    const string& scheddHost() const { return _schedd_host; }
    void scheddHost(const string& h) { _schedd_host = h; }
    const string& id() const { return _id; }
    void id(const string& i) { _id = i; }
    // When set, resmgrjobid keeps the job id as it is.
    bool keepJobId() const { return _keep_job_id; }
    void keepJobId(bool k) { _keep_job_id = k; }
    // Set when the job's queue row is deleted: a rewrite that comes after
    // (a step's report handled before the deletion, writing after it) must
    // not bring the row back. Read and set under the job's store lock.
    bool spoolTerminated() const { return _spool_terminated; }
    void spoolTerminated(bool t) { _spool_terminated = t; }
    // "<schedd host>.<number>@<schedd host>", the job id being rebuilt as
    // "<schedd host>.<number>" first unless it is kept.
    const string& resmgrjobid();
    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    // The directory the job was submitted from (travels once set).
    const string& submitDir() const { return _submit_dir; }
    void submitDir(const string& d) { _submit_dir = d; }
    const string& submitHost() const { return _submit_host; }
    void submitHost(const string& h) { _submit_host = h; }
    time_t queued() const { return _queue_date; }
    void queued(time_t t) { _queue_date = t; }
    time_t completionDate() const { return _completion_date; }
    void completionDate(time_t t) { _completion_date = t; }
    step_type stepType() const { return _step_type; }
    void stepType(step_type t) { _step_type = t; }
    int isInteractive() const { return _step_type == INTERACTIVE ? 1 : 0; }
    const string& schedulerId() const { return _scheduler_id; }
    void schedulerId(const string& s) { _scheduler_id = s; }
    int apiPort() const { return _api_port; }
    void apiPort(int p) { _api_port = p; }
    int queueKey() const { return _queue_key; }
    void queueKey(int k) { _queue_key = k; }
    // The executables that follow the job when it is submitted.
    int executableCount() const { return _executable_count; }
    void executableCount(int n) { _executable_count = n; }
    // The job's cluster_input_file and cluster_output_file statements, each
    // "local remote" (not routed).
    std::vector<std::string>& clusterInputFileList() { return cluster_input_files; }
    std::vector<std::string>& clusterOutputFileList() { return cluster_output_files; }
    // 1 when the first step is a scale-across step.
    int containScaleAcrossStep();

    // Reference the new credential before the old one goes.
    Credential* credential() const { return _credential; }
    void credential(Credential& c);
    Credential* submittingCredential() const { return _submitting_credential; }
    void submittingCredential(Credential& c);
    ClusterInfo* clusterInfo() const { return _cluster_info.get(); }
    void clusterInfo(ClusterInfo* c) { _cluster_info.reset(c); }

    // The job's object lock ("Lock for Job %s").
    void lock();
    void lockRead();
    void unlock();

    // Traced as "+REF(JOB)" and "-REF(JOB)" under 0x200000000.
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

private:
    Element* credentialElement() const { return _credential; }
    int credentialFromPeer(Element* e);
    Element* submittingCredentialElement() const { return _submitting_credential; }
    int submittingCredentialFromPeer(Element* e);
    void adoptSteps();
    string traceName() const;

    int _number = 0;
    string _schedd_host;
    string _id;
    bool _keep_job_id = false;
    bool _spool_terminated = false;
    string _resmgr_job_id;
    string _name;
    string _submit_host;
    string _submit_dir;
    time_t _queue_date = 0;
    time_t _completion_date = 0;
    step_type _step_type = BATCH;
    string _scheduler_id;
    int _api_port = 0;
    int _queue_key = 0;
    int _executable_count = 0;
    Credential* _credential = nullptr;
    Credential* _submitting_credential = nullptr;
    ContextRef<ClusterInfo> _cluster_info;
    StepList _steps;
    std::vector<std::string> cluster_input_files;
    std::vector<std::string> cluster_output_files;
};
