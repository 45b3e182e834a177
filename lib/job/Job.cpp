#include "job/Job.h"

#include <cstdio>

#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "sdo/AttributeTable.h"
#include "sdo/stream/QvStream.h"
#include "sdo/TypeRegistry.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

namespace {

const bool installed = [] {
    TypeRegistry::install<Job>(QV_JobType);
    return true;
}();

bool submitDirSet(const Job& j, const QvStream&) { return j.submitDir().length() > 0; }

// Takes a reference on c before it lets the held credential go, so setting
// the same credential again leaves its count as it was.
void replaceCredential(Credential*& held, Credential& c, const char* label) {
    c.get_ref(label);
    Credential* old = held;
    held = &c;
    if (old != nullptr) old->rel_ref(label);
}

}  // namespace

Job::~Job() {
    // The steps go before the credentials they may still look at.
    _steps.steps().clearList();
    if (_credential != nullptr) _credential->rel_ref(__PRETTY_FUNCTION__);
    if (_submitting_credential != nullptr) _submitting_credential->rel_ref(__PRETTY_FUNCTION__);
}

const AttributeTable& Job::table() {
    static const AttributeTable t = AttributeTable::of<Job, Context>(
        attr<&Job::_number>(QV_VarJobNumber, "number"),
        attr<&Job::_schedd_host>(QV_VarJobScheddHost, "schedd_host"), attr<&Job::_id>(QV_VarJobId, "id"),
        attr<&Job::_name>(QV_VarJobName, "name"), attr<&Job::_submit_host>(QV_VarJobSubmitHost, "submit_host"),
        attr<&Job::_queue_date>(QV_VarJobQueueDate, "queue_date"),
        attr<&Job::_completion_date>(QV_VarJobCompletionDate, "completion_date"),
        attr<&Job::_step_type>(QV_VarJobStepType, "step_type"),
        attr<&Job::credentialElement, &Job::credentialFromPeer>(QV_VarJobCredential, "credential"),
        attr<&Job::submittingCredentialElement, &Job::submittingCredentialFromPeer>(QV_VarJobSubmittingCredential,
                                                                                    "submitting_credential"),
        attr<&Job::_resmgr_job_id>(QV_VarJobResMgrJobId, "resmgr_job_id"),
        attr<&Job::_keep_job_id>(QV_VarJobKeepJobId, "keep_job_id"),
        attr<&Job::_scheduler_id>(QV_VarJobSchedulerId, "scheduler_id"),
        attr<&Job::_api_port>(QV_VarJobApiPort, "api_port"),
        attr<&Job::_cluster_info>(QV_VarJobClusterInfo, "cluster_info"),
        attr<&Job::_queue_key>(QV_VarJobQueueKey, "queue_key"),
        attr<&Job::_executable_count>(QV_VarJobExecutableCount, "executable_count"),
        attr<&Job::_steps>(QV_VarJobStepList, "steps"),
        attr<&Job::_submit_dir>(QV_VarJobSubmitDir, "submit_dir").onlyIf<submitDirSet>());
    return t;
}

int Job::decode(QV_Specification spec, QvStream& s) {
    int r = Context::decode(spec, s);
    if (spec == QV_VarJobStepList) adoptSteps();
    return r;
}

void Job::adoptSteps() {
    JobStep::cursor_t link = nullptr;
    for (Step* s = getFirstJobStep(link); s != nullptr; s = getNextJobStep(link)) s->job(this);
}

int Job::routeFastPath(QvStream& s) {
    if (!onReparseRoute(s.routeFlag())) return Context::routeFastPath(s);
    int count = stepCount();
    if (!s.route(count)) return 0;
    if (s.direction() == XDR_DECODE && count != stepCount()) return 0;
    JobStep::cursor_t link = nullptr;
    for (Step* step = getFirstJobStep(link); step != nullptr; step = getNextJobStep(link)) {
        StepVars& vars = step->getStepVars();
        // The flag word is the schedd's (a distributed step, a vacated one):
        // of it the file sets only the scale-across bit, by its cluster option.
        const int flags = vars.flags();
        if (!vars.route_payload(s)) return 0;
        if (s.direction() == XDR_DECODE) {
            vars.flags(flags);
            vars.clusterOption(string(vars.clusterOption()));
        }
        std::vector<Task*> tasks = step->allTasks();
        int n = static_cast<int>(tasks.size());
        if (!s.route(n) || n < 0) return 0;
        for (int i = 0; i < n; ++i) {
            string exe, args;
            if (s.direction() == XDR_ENCODE) {
                exe = tasks[i]->executable;
                args = tasks[i]->arguments;
            }
            if (!s.route(exe) || !s.route(args)) return 0;
            if (s.direction() == XDR_DECODE && i < static_cast<int>(tasks.size())) {
                tasks[i]->executable = exe;
                tasks[i]->arguments = args;
            }
        }
    }
    return 1;
}

Element* Job::key() const { return Element::allocate_string(_id); }

int Job::matches(Element* e) {
    if (e == nullptr) return 0;
    string text;
    e->to_string(text);
    return text == _id ? 1 : 0;
}

void Job::addStep(Step* s) {
    if (s == nullptr) return;
    s->job(this);
    _steps.addStep(s);
}

const string& Job::resmgrjobid() {
    if (!_keep_job_id) _id = _schedd_host + "." + _number;
    _resmgr_job_id = _id + "@" + _schedd_host;
    return _resmgr_job_id;
}

int Job::containScaleAcrossStep() {
    JobStep::cursor_t link = nullptr;
    Step* first = getFirstJobStep(link);
    return first != nullptr && first->scaleAcross() ? 1 : 0;
}

void Job::credential(Credential& c) { replaceCredential(_credential, c, "void Job::credential(Credential&)"); }

void Job::submittingCredential(Credential& c) {
    replaceCredential(_submitting_credential, c, "void Job::submittingCredential(Credential&)");
}

int Job::credentialFromPeer(Element* e) {
    Credential* c = dynamic_cast<Credential*>(e);
    if (c == nullptr) return 0;
    credential(*c);
    return 1;
}

int Job::submittingCredentialFromPeer(Element* e) {
    Credential* c = dynamic_cast<Credential*>(e);
    if (c == nullptr) return 0;
    submittingCredential(*c);
    return 1;
}

void Job::lock() { WRITE_LOCK(objectLock(), LockName(_id).text); }

void Job::lockRead() { READ_LOCK(objectLock(), LockName(_id).text); }

void Job::unlock() { RELEASE_LOCK(objectLock(), LockName(_id).text); }

string Job::traceName() const {
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return _id + "(" + address + ")";
}

int Job::get_ref(const char* label) {
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n", traceName().data(), n,
             label ? label : "NULL");
    return n;
}

int Job::rel_ref(const char* label) {
    // Traced before the release, which may destroy the job.
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", traceName().data(), display_ref() - 1,
             label ? label : "NULL");
    return Context::rel_ref(label);
}
