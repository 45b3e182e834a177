// Following a step without mail: the job's tracker program, run as the owner
// on each state change worth telling, and the grid log's line per state.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "fwork/RunAsUser.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/TrackerProcess.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Event.h"
#include "thread/ProcessMgr.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// What the tracker thread needs of the step, copied under the caller's lock:
// the thread never reads the step itself.
struct tracker_args {
    RkDaemon* rk;
    ScheddStep* ss;
    Step::state_code state;
    std::string program, id, arg, stateName, rc, user;
};

tracker_args* argsOf(RkDaemon* rk, ScheddStep* ss, Step::state_code state) {
    RkStep* step = ss->step();
    tracker_args* a = new tracker_args{rk, ss, state, {}, {}, {}, {}, {}, {}};
    a->program = step->trackerProgram().c_str();
    a->id = ss->ssid().c_str();
    a->arg = step->trackerArg().length() > 0 ? step->trackerArg().c_str() : "ARG NOT SET";
    a->stateName = Step::stateName(state);
    a->rc = std::to_string(step->rc());
    Job* job = step->job();
    if (job != nullptr && job->credential() != nullptr) a->user = job->credential()->userName().c_str();
    return a;
}

// The user's ids; false when the system does not know the name. The buffer
// grows for long entries.
bool lookupUser(const std::string& name, uid_t& uid, gid_t& gid) {
    if (name.empty()) return false;
    std::vector<char> buf(1024);
    for (;;) {
        struct passwd pw {}, *found = nullptr;
        const int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return false;
        uid = pw.pw_uid;
        gid = pw.pw_gid;
        return true;
    }
}

void ensureProcessManager() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    });
}

void runTracker(const tracker_args& a) {
    static const char* const fn = "trackerProcess";
    uid_t uid = 0;
    gid_t gid = 0;
    const bool known = lookupUser(a.user, uid, gid);
    ensureProcessManager();
    // An unknown owner gets ids -1, which the process refuses to take on.
    TrackerProcess process(string(a.user.c_str()), known ? static_cast<int>(uid) : -1,
                           known ? static_cast<int>(gid) : -1);
    std::vector<std::string> args = {a.program, a.id, a.arg, a.stateName, a.rc};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (a.program.empty()) {
        dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n", fn, a.program.c_str());
        return;
    }
    // Close-on-exec: the ends must not leak into other children, or the
    // error output would not end when the tracker does.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) in[0] = in[1] = -1;
    if (pipe2(out, O_CLOEXEC) != 0) out[0] = out[1] = -1;
    if (pipe2(err, O_CLOEXEC) != 0) err[0] = err[1] = -1;
    if (in[0] < 0 || out[0] < 0 || err[0] < 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, a.program.c_str());
        return;
    }
    FileDesc* childIn = new FileDesc(in[0]);
    FileDesc* childOut = new FileDesc(out[1]);
    FileDesc* childErr = new FileDesc(err[1]);
    FileDesc* fds[] = {childIn, childOut, childErr};
    Event ended;
    const int pid = process.spawnv(&ended, 3, fds, a.program.c_str(), argv.data());
    delete childIn;
    delete childOut;
    delete childErr;
    if (pid < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, a.program.c_str());
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return;
    }
    dprintfx(D_DAEMON, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             a.program.c_str(), a.id.c_str(), a.stateName.c_str(), a.rc.c_str());
    close(in[1]);
    close(out[0]);
    char chunk[133];
    bool first = true;
    for (;;) {
        const ssize_t n = read(err[0], chunk, 132);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        chunk[n] = '\0';
        if (first) {
            dprintfx(D_ALWAYS, "Output from monitor program:\n");
            first = false;
        }
        dprintfx(D_ALWAYS | D_DISPLAY, "\t%s", chunk);
    }
    close(err[0]);
    ended.wait();
}

}  // namespace

void RkDaemon::invokeTracker(ScheddStep* ss, Step::state_code state) {
    RkStep* step = ss->step();
    Job* job = step->job();
    if (step->trackerProgram().length() == 0 || (job != nullptr && job->isInteractive())) return;
    tracker_args* a = argsOf(this, ss, state);
    ss->get_stepRef("RkDaemon::invokeTracker");
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::trackerThread, a, Thread::UNCONTROLLED_THREAD,
                                 "RkDaemon::trackerThread");
    if (rc < 0) {
        // At the thread limit no thread runs either: what it would own goes.
        if (rc != Thread::THREAD_LIMIT_REACHED)
            dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", ss->ssid().c_str(), rc);
        ss->rel_stepRef("RkDaemon::invokeTracker");
        delete a;
    }
}

void RkDaemon::trackerThread(void* args) {
    tracker_args* a = static_cast<tracker_args*>(args);
    runTracker(*a);
    a->ss->rel_stepRef("RkDaemon::invokeTracker");
    delete a;
}

void RkDaemon::trackerProcess(ScheddStep* ss, Step::state_code state) {
    tracker_args* a = argsOf(this, ss, state);
    runTracker(*a);
    delete a;
}

int RkDaemon::globusStateCode(Step::state_code state) {
    switch (state) {
        case Step::STATE_IDLE:
        case Step::STATE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_REJECTED:
        case Step::STATE_VACATED:
        case Step::STATE_HOLD:
        case Step::STATE_DEFERRED:
        case Step::STATE_NOTQUEUED: return 1;
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_PREEMPT_PENDING: return 2;
        case Step::STATE_COMPLETED: return 8;
        case Step::STATE_PREEMPTED:
        case Step::STATE_RESUME_PENDING: return 16;
        default: return 4;
    }
}

void RkDaemon::writeGlobusLogFile(ScheddStep* ss, Step::state_code state) {
    RkStep* step = ss != nullptr ? ss->step() : nullptr;
    if (step == nullptr) return;
    Vector<string>& env = step->getStepVars().environment;
    if (env.size() < 2 || strcmp(env[0].c_str(), "GLOBUS_NOTIFY_USER=YES") != 0) return;
    const char* eq = strchr(env[1].c_str(), '=');
    if (eq == nullptr) return;
    const std::string path(eq + 1);
    // The daemon's own rights never open a path the user names: the owner
    // opens it, never through a link at its end.
    Job* job = step->job();
    std::string user = job != nullptr && job->credential() != nullptr ? job->credential()->userName().c_str() : "";
    uid_t uid = 0;
    gid_t gid = 0;
    int result = -1, fd = -1;
    if (lookupUser(user, uid, gid)) {
        RunAsUser::Work work = [&path](int& out) {
            out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
            return out >= 0 ? 0 : -1;
        };
        if (RunAsUser::call(uid, gid, work, result, fd) != 0) result = -1;
    }
    if (result != 0 || fd < 0) {
        if (fd >= 0) close(fd);
        dprintfx(D_ALWAYS, "Cannot open globus Quarvel log file for %s.\n", ss->ssid().c_str());
        return;
    }
    char line[512];
    const int n = snprintf(line, sizeof line, "001;%d;%s;%d;%d\n", static_cast<int>(clock()), ss->ssid().c_str(),
                           globusStateCode(state), (step->rc() >> 8) & 0xff);
    if (n > 0) {
        const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
        (void)!write(fd, line, len);
    }
    close(fd);
}
