/*
 * Starts the daemon's child starters, with or without a job step, and reaps each through a thread
 * of its own. A start builds the command line and environment, spawns the program, raises the
 * shutdown count when a step is known and launches the reaper thread. That thread waits for the
 * child's end, marks the object ended, passes the exit status to the table and drops its hold. A
 * gate shared by the reapers keeps them off a table that is being torn down.
 */
#include "StarterProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "StartdStep.h"
#include "StarterTable.h"
#include "Startd.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

extern char** environ;

namespace {


string noText() { return string(); }

}  // namespace

string (*StarterProcess::starterProgram)() = [] {
    return Startd::theStartd != nullptr ? Startd::theStartd->Starter : string();
};
string (*StarterProcess::commDirectory)() = [] {
    return Startd::theStartd != nullptr ? Startd::theStartd->commDirectory() : string();
};
string (*StarterProcess::clusterStarterDir)() = noText;
// With tracking on the starter learns the daemon's freezer root.
string (*StarterProcess::freezerDir)() = [] {
    Startd* d = Startd::theStartd;
    return d != nullptr && d->process_tracking != 0 ? d->qv_freezer_dir : string();
};
void (*StarterProcess::afterReap)(int) = [](int pid) {
    if (Startd* d = Startd::theStartd) {
        d->add_pid_to_terminated_list(pid);
        d->clean_starter_log(pid);
    }
};
void (*StarterProcess::exitProcess)(int) = [](int code) { exit(code); };


StarterProcess::~StarterProcess() = default;

StarterTable& StarterProcess::table() {
    if (table_ == nullptr) table_ = &Startd::theStartd->Starters;
    return *table_;
}

void StarterProcess::release() {
    if (holders_.fetch_sub(1) == 1) delete this;
}

int StarterProcess::exec_starter(const string& stepId) { return spawnForm(STEP_FORM, stepId); }

int StarterProcess::exec_starter() {
    enable_checkpointing = 1;
    return spawnForm(PRESTARTED_FORM, string());
}

int StarterProcess::exec_recover_starter(const string& stepId) { return spawnForm(RECOVERY_FORM, stepId); }

int StarterProcess::spawnForm(Form form, const string& stepId) {
    // Everything the child needs is made here: after the fork it only
    // switches ids and execs.
    const string program = starterProgram();
    std::vector<std::string> args{program.data(), "Quarv_sta"};
    if (form == RECOVERY_FORM) args.emplace_back("-r");
    args.emplace_back("-p");
    args.emplace_back("239");
    if (form != PRESTARTED_FORM) {
        args.emplace_back("-s");
        args.emplace_back(stepId.data());
    }
    args.emplace_back("-c");
    args.emplace_back(commDirectory().data());
    const string cdir = clusterStarterDir();
    if (!cdir.empty()) {
        args.emplace_back("-C");
        args.emplace_back(cdir.data());
    }
    const string fdir = freezerDir();
    if (!fdir.empty()) {
        args.emplace_back("-f");
        args.emplace_back(fdir.data());
    }
    std::vector<char*> argv;
    // The pointers are taken once args is complete: a later emplace_back could move the strings
    // and leave argv dangling.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    env_.clear();
    envp_.clear();
    if (enable_checkpointing == 1) {
        // The 14 characters compared include the '=', so MP_CHECKPOINT=no is dropped and replaced
        // below, while MP_CHECKPOINTDIR=x is kept.
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            if (strncmp(*e, "MP_CHECKPOINT=", 14) != 0) env_.emplace_back(*e);
        env_.emplace_back("MP_CHECKPOINT=yes");
        for (std::string& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    if (form != PRESTARTED_FORM) step_id = stepId;

    const int pid = spawnv(&event, -1, nullptr, program.data(), argv.data());
    if (pid < 0) {
        const int e = errno;
        switch (form) {
        case STEP_FORM:
            dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", stepId.data(), e);
            break;
        case RECOVERY_FORM:
            dprintfx(D_ALWAYS, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n", stepId.data(),
                     e);
            break;
        case PRESTARTED_FORM: dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", e); break;
        }
        errno = e;
        return -1;
    }
    // A prestarted starter is counted in assignJobStep instead. The count is raised before the
    // reaper thread starts, so even a child that ends at once is counted before its end is
    // handled.
    if (form != PRESTARTED_FORM) table().incrShutdownActiveCount();
    starterWait();
    return pid;
}

int StarterProcess::assignJobStep(StartdStep* s) {
    // The reaper sets ended_ under this same lock, so a step is either assigned before the end is
    // marked or refused.
    std::lock_guard<std::mutex> g(assign_lock_);
    // A starter that died while it waited in the pool takes no step.
    if (ended_.load()) return -1;
    step_id = s != nullptr ? s->id() : string();
    step = s;
    table().incrShutdownActiveCount();
    return Process::pid();
}

void StarterProcess::initialize() {
    // A failure is only reported, with plain write(2): in the child of a threaded process, a lock
    // that another thread held at the fork may never be released.
    if (geteuid() != 0 && seteuid(0) != 0) {
        static const char text[] = "Unable to SET_EFFECTIVE_ID(0)\n";
        (void)!write(2, text, sizeof text - 1);
    }
}

int StarterProcess::execIt() {
    if (!envp_.empty()) return execve(process_args->_command, process_args->_arg_array, envp_.data());
    return Process::execIt();
}

void StarterProcess::starterWait() {
    // The hold is taken before the thread exists: a reaper that finishes at once would otherwise
    // free the object while the creator still uses it.
    ++holders_;
    int rc = Thread::start(Thread::default_attrs, &StarterProcess::reaper, this, Thread::UNCONTROLLED_THREAD,
                           "StarterProcess::reaper");
    if (rc < 0) {
        --holders_;
        dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
        exitProcess(1);
    }
}

namespace {
// A reaper may work only if the gate is open and its object carries the current generation. A
// starter made at generation 0 is still shut out after closeReaping and openReaping, since the
// generation is then 1.
struct ReapGate {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    unsigned generation = 0;
    int active = 0;
};
// Never destroyed: detached reapers may wake while the process ends.
ReapGate& reapGate() {
    static ReapGate* g = new ReapGate;
    return *g;
}
unsigned reapGeneration() {
    ReapGate& g = reapGate();
    std::lock_guard<std::mutex> l(g.m);
    return g.generation;
}
}  // namespace

StarterProcess::StarterProcess(StarterTable* table) : table_(table), generation_(reapGeneration()) {}

// Must not be called from a reaper that is inside the gate, nor with a lock such a reaper needs:
// active would never reach 0.
void StarterProcess::closeReaping() {
    ReapGate& g = reapGate();
    std::unique_lock<std::mutex> l(g.m);
    g.closed = true;
    ++g.generation;
    g.cv.wait(l, [&] { return g.active == 0; });
}

void StarterProcess::openReaping() {
    ReapGate& g = reapGate();
    std::lock_guard<std::mutex> l(g.m);
    g.closed = false;
}

void StarterProcess::reaper(void* self) {
    auto* p = static_cast<StarterProcess*>(self);
    p->event.wait();
    const int pid = p->Process::pid();
    {
        std::lock_guard<std::mutex> g(p->assign_lock_);
        p->ended_ = true;
    }
    ReapGate& gate = reapGate();
    bool open;
    {
        std::lock_guard<std::mutex> l(gate.m);
        open = !gate.closed && p->generation_ == gate.generation;
        // Counted under the gate's lock, so closeReaping either waits for this reaper or has
        // already turned it away.
        if (open) ++gate.active;
    }
    if (open) {
        p->table().reaper(pid, p->waitStatus());
        afterReap(pid);
        std::lock_guard<std::mutex> l(gate.m);
        --gate.active;
        gate.cv.notify_all();
    }
    // The table may have dropped the pool's hold already; this thread's own hold kept the object
    // valid up to here.
    p->release();
}

string StarterProcess::starterUnixPath() const {
    return commDirectory() + "/." + Process::pid() + "_startd_sun";
}

void StarterProcess::deleteStarterUnixPath() {
    const string path = starterUnixPath();
    struct stat st;
    if (lstat(path.data(), &st) == 0) unlink(path.data());
}
