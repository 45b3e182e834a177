// Process tracking: every starter and its job in a freezer control group,
// {root}/{startd pid}/{starter pid}, so that a step is frozen and thawed as a
// whole and whatever it leaves behind is killed once its starter ended.
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

// The waits between attempts go through this pointer, in microseconds. It is an assignable static,
// so the delay can be replaced without touching the retry code.
void (*Startd::trackingDelay)(int) = [](int us) { ::usleep(static_cast<useconds_t>(us)); };
// Called when process tracking cannot be started. As a replacement may return,
// process_tracking_start() still returns the error after calling it.
void (*Startd::trackingExit)(int) = [](int code) { ::exit(code); };

namespace {

// File and directory work runs with the effective user root.
struct AsRoot {
    // The destructor gives root up again on every way out of the scope. In this code the scopes
    // are never nested: each one is closed before a helper is called that opens its own, and new
    // code should keep to that.
    AsRoot() { NetProcess::setEuid(0); }
    ~AsRoot() { NetProcess::unsetEuid(); }
    AsRoot(const AsRoot&) = delete;
    AsRoot& operator=(const AsRoot&) = delete;
};

// Any failure of access() reads as absent, not just a missing file. It leaves errno set, and
// several callers report that value right after a false result.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A process id written in decimal and nothing else; it may then name a
// path or receive a signal.
bool decimalPid(const char* text, int& pid) {
    // An empty name is refused here, since the loop below would otherwise accept it as 0.
    if (text == nullptr || *text == '\0') return false;
    long long v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + (*c - '0');
        // Tested after each digit, so v is never above 2147483647 before it is multiplied and
        // cannot overflow however long the text is. 2147483648 is refused, and pid is left
        // untouched.
        if (v > 0x7fffffff) return false;
    }
    pid = static_cast<int>(v);
    return true;
}

std::string text(int n) { return std::to_string(n); }

// Another daemon that still runs owns the group (its pid is alive); a
// group whose daemon is gone is cleaned. A gone daemon's pid taken by
// another process only delays the clean-up to a later shutdown.
bool runningDaemon(int pid) {
    // The startd's own group is not counted as foreign, so its own shutdown does clean it.
    if (pid == ::getpid()) return false;
    // Signal 0 delivers nothing and only tests for the process. EPERM also proves that it exists,
    // just under another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

// Without a cluster configuration tracking is off, and the tracking methods then return success
// without doing anything.
void Startd::readProcessTrackingSwitch() {
    QvCluster* cl = QvConfig::this_cluster;
    process_tracking = cl != nullptr ? cl->processTracking() : 0;
}

// The order matters: the pid names the startd's directory, the mount step sets the root it lies
// under, and only then can the group be registered. A failure to find the freezer ends the daemon
// through trackingExit.
int Startd::process_tracking_start() {
    static const char* fn = "int Startd::process_tracking_start()";
    if (process_tracking == 0) return 0;
    // Rewritten only when it changes: the cleaning thread reads it.
    const std::string mine = text(::getpid());
    if (mine != the_startd_pid.data()) the_startd_pid = string(mine.c_str());
    const int rc = process_tracking_freezer_mount();
    dprintfx(D_FULLDEBUG, "%s: the startd's pid = %s, process_tracking_freezer_mount() return %d.\n", fn,
             the_startd_pid.data(), rc);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Unable to mount freezer file system. process_tracking_freezer_mount failed with rc=%i.\n",
                 rc);
        trackingExit(1);
        return rc;
    }
    // Set once the freezer root is usable, even if registering the startd's own group then fails.
    tracking_started_ = true;
    return process_tracking_register_startd();
}

// Mounts nothing itself: it searches the mount table for a freezer hierarchy that is already
// mounted and creates the Quarv directory below it. With no such mount now or earlier it returns
// -1.
int Startd::process_tracking_freezer_mount() {
    static const char* fn = "int Startd::process_tracking_freezer_mount()";
    if (process_tracking == 0) return 0;
    AsRoot root;
    const string table = SysRoot::path("/proc/mounts");
    FILE* f = ::setmntent(table.data(), "r");
    if (f == nullptr) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: The setmntent function failed for %s, errno=%d [%s]\n", fn, table.data(), e,
                 strerror(e));
        return -1;
    }
    mntent entry;
    char buf[4096];
    std::string found;
    // The loop does not stop at a match, so the last freezer entry in the table wins.
    while (::getmntent_r(f, &entry, buf, sizeof buf) != nullptr) {
        // A fixture tree names its mount under the prefix; "/" leaves it.
        if (::hasmntopt(&entry, "freezer") != nullptr) found = SysRoot::path(entry.mnt_dir).data();
    }
    ::endmntent(f);
    // A reconfiguration that finds the same mount changes nothing (the
    // cleaning thread reads these).
    if (!found.empty() && found != freezer_dir.data()) {
        freezer_dir = string(found.c_str());
        qv_freezer_dir = freezer_dir;
        qv_freezer_dir += "/Quarv";
    }
    // Tests the stored path and not found, so a mount found by an earlier call stays in use when
    // this pass finds none.
    if (freezer_dir.empty()) {
        dprintfx(D_ALWAYS,
                 "%s: A control group for the freezer function is required for process tracking. The process "
                 "tracking function can not be enabled\n",
                 fn);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: The directory for the freezer control group is %s\n", fn, freezer_dir.data());
    const std::string dir = qv_freezer_dir.data();
    // A directory that is already there is normal, as several startds can share this root, each
    // with a subdirectory named by its pid.
    if (!exists(dir) && ::mkdir(dir.c_str(), 0644) != 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: can not create directory %s, errno=%d [%s]\n", fn, dir.c_str(), e, strerror(e));
        return -1;
    }
    if (!exists(dir + "/tasks") || !exists(dir + "/freezer.state")) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: error, tasks file or freezer.state file is not found in %s, errno=%d [%s]\n", fn,
                 dir.c_str(), e, strerror(e));
    }
    return 0;
}

// Gives this startd a fresh group named by its pid. The result is 0 on success, -1 when the
// directory cannot be replaced or made, and 1 when it exists but lacks its control files.
int Startd::process_tracking_register_startd() {
    static const char* fn = "int Startd::process_tracking_register_startd()";
    if (process_tracking == 0) return 0;
    const std::string dir = startdGroupDir();
    AsRoot root;
    // A directory of this name may be left from an earlier process with the same pid. The kernel
    // removes a control group only when it has neither tasks nor child groups, so one still in use
    // makes this return -1.
    if (exists(dir) && ::rmdir(dir.c_str()) != 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: can not remove directory %s, errno=%d [%s].\n", fn, dir.c_str(), e, strerror(e));
        return -1;
    }
    int rc = ::mkdir(dir.c_str(), 0644);
    // Another startd sharing the root may have removed it at its end since.
    if (rc != 0 && errno == ENOENT && ::mkdir(qv_freezer_dir.data(), 0644) == 0) rc = ::mkdir(dir.c_str(), 0644);
    if (rc != 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: can not make directory %s, errno=%d [%s].\n", fn, dir.c_str(), e, strerror(e));
        return -1;
    }
    const std::string tasks = dir + "/tasks", state = dir + "/freezer.state";
    // The kernel fills a new control group with these files itself. If they are missing, the
    // directory is not in a freezer hierarchy.
    if (!exists(tasks) || !exists(state)) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: error, %s or %s does not exist, errno=%d [%s].\n", fn, tasks.c_str(), state.c_str(),
                 e, strerror(e));
        return 1;
    }
    return 0;
}

// Works through theStartd and counts as success when tracking is off. The starter's pid is written
// to the tasks file of the startd's group, and then the starter's own directory is created below
// it; no pid is written to that directory's tasks file here.
int Startd::process_tracking_register_job(int starter_pid) {
    static const char* fn = "int Startd::process_tracking_register_job(int)";
    Startd* d = theStartd;
    if (d == nullptr || d->process_tracking == 0) return 0;
    const std::string tasks = d->startdGroupDir() + "/tasks";
    dprintfx(D_DAEMON, "%s: Registering job with starter pid = %d with process tracking.\n", fn, starter_pid);
    dprintfx(D_FULLDEBUG, "%s: register starter's pid %d to file %s.\n", fn, starter_pid, tasks.c_str());
    // Writing 0 to a tasks file moves the writing process itself, and 1 is init. No system call
    // has failed at this point, so the message uses EINVAL instead of errno.
    if (starter_pid <= 1) {
        dprintfx(D_ALWAYS, "%s: Can not write pid %d into file %s, return %d, errno=%d [%s]\n", fn, starter_pid,
                 tasks.c_str(), -1, EINVAL, strerror(EINVAL));
        return -1;
    }
    AsRoot root;
    const int fd = ::open(tasks.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Can not open file %s, errno=%d [%s]\n", fn, tasks.c_str(), e, strerror(e));
        return -1;
    }
    const std::string line = text(starter_pid) + "\n";
    // The pid goes out in a single write, because the kernel takes each write to a tasks file as
    // one complete request. A short count is therefore treated as a failure.
    const ssize_t n = ::write(fd, line.data(), line.size());
    // Kept before close(), which may change errno.
    const int we = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        dprintfx(D_ALWAYS, "%s: Can not write pid %d into file %s, return %d, errno=%d [%s]\n", fn, starter_pid,
                 tasks.c_str(), static_cast<int>(n), we, strerror(we));
        return -1;
    }
    const std::string dir = d->starterGroupDir(starter_pid);
    const int rc = ::mkdir(dir.c_str(), 0644);
    if (rc != 0) {
        const int e = errno;
        // A directory left by an earlier starter with the same pid is reused, so EEXIST is the one
        // error that does not end the registration.
        if (e != EEXIST) {
            dprintfx(D_ALWAYS, "%s: Can not make directory %s, return %d, errno=%d [%s]\n", fn, dir.c_str(), rc, e,
                     strerror(e));
            return -1;
        }
        dprintfx(D_ALWAYS, "%s: Directory %s already exists. The directory will be reused \n", fn, dir.c_str());
    }
    const std::string gtasks = dir + "/tasks", gstate = dir + "/freezer.state";
    if (!exists(gtasks) || !exists(gstate)) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: error, %s or %s does not exist, errno=%d [%s].\n", fn, gtasks.c_str(),
                 gstate.c_str(), e, strerror(e));
        return 1;
    }
    return 0;
}

// Reports the state of each starter group and whether the StarterTable knows a step for it. It
// changes no group, and a group that cannot be read is logged and skipped, so the result is 0 in
// any case.
int Startd::process_tracking_get_starter_list() {
    static const char* fn = "int Startd::process_tracking_get_starter_list()";
    if (process_tracking == 0) return 0;
    const std::string base = startdGroupDir();
    std::vector<int> pids;
    get_pids_from_dir(base.c_str(), pids);
    for (int pid : pids) {
        // get_pids_from_dir() gives -1 for a directory whose name is not a pid; there is no
        // starter to report for it.
        if (pid <= 1) continue;
        const std::string path = starterGroupDir(pid) + "/freezer.state";
        std::string state;
        {
            AsRoot root;
            FILE* f = std::fopen(path.c_str(), "r");
            if (f == nullptr) {
                const int e = errno;
                dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, path.c_str(), e, strerror(e));
                continue;
            }
            char* line = nullptr;
            size_t cap = 0;
            const ssize_t n = ::getline(&line, &cap, f);
            // Saved before fclose(), so that the message below shows the error of the read.
            const int e = errno;
            std::fclose(f);
            if (n < 0) {
                // getline() may have allocated the buffer even though it failed, so it is freed on
                // this path too.
                std::free(line);
                dprintfx(D_ALWAYS, "%s: Failed to read state info from file %s, errno=%d [%s]\n", fn, path.c_str(),
                         e, strerror(e));
                continue;
            }
            state.assign(line, static_cast<size_t>(n));
            std::free(line);
            while (!state.empty() && (state.back() == '\n' || state.back() == '\r')) state.pop_back();
        }
        dprintfx(D_DAEMON, "%s: process tracking reports starter with pid=%d, state=%s\n", fn, pid, state.c_str());
        // The step found here carries a reference, which is given back with relRef once the check
        // is done.
        StartdStep* s = Starters.getEntryByPid(pid);
        if (s == nullptr)
            dprintfx(D_ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", fn, pid);
        else
            StartdStep::relRef(s, fn, __LINE__);
    }
    return 0;
}

// Joins the Quarv root and the startd's pid, for example {freezer mount}/Quarv/4100. It is only
// meaningful after process_tracking_start() has set both parts.
std::string Startd::startdGroupDir() const {
    std::string dir = qv_freezer_dir.data();
    dir += '/';
    dir += the_startd_pid.data();
    return dir;
}

// One level below the startd's group: starter 4200 of startd 4100 has {freezer
// mount}/Quarv/4100/4200.
std::string Startd::starterGroupDir(int starter_pid) const {
    std::string dir = startdGroupDir();
    dir += '/';
    dir += text(starter_pid);
    return dir;
}

namespace {

// Freezes or thaws a starter's group; what: "suspend" or "resume".
int setStarterGroupState(Startd& d, int starter_pid, const char* state, const char* what, const char* fn) {
    if (d.process_tracking == 0) return 0;
    const std::string path = d.starterGroupDir(starter_pid) + "/freezer.state";
    // Pids 0 and 1 are refused before anything is written. Below 1 means failure here, as a write
    // that took no bytes returns 0.
    if (starter_pid <= 1 || d.send_process_tracking_cmd(path.c_str(), state, 5) < 1) {
        dprintfx(D_ALWAYS, "%s: Failed to %s job with starter pid %d.\n", fn, what, starter_pid);
        return -1;
    }
    dprintfx(D_DAEMON, "%s: %s job with starter pid %d.\n", fn,
             std::strcmp(what, "suspend") == 0 ? "Suspended" : "Resumed", starter_pid);
    return 0;
}

}  // namespace

// Only the starter's pid matters; the second argument is ignored, as it is for resuming.
int Startd::process_tracking_suspend_job(int starter_pid, int) {
    return setStarterGroupState(*this, starter_pid, "FROZEN", "suspend",
                                "int Startd::process_tracking_suspend_job(int, int)");
}

int Startd::process_tracking_resume_job(int starter_pid, int) {
    return setStarterGroupState(*this, starter_pid, "THAWED", "resume",
                                "int Startd::process_tracking_resume_job(int, int)");
}

// Writes FROZEN or THAWED to a group's freezer.state. The write is repeated up to retries times,
// and a freeze is then polled until the kernel reports it complete. A positive result is success:
// 1 for a freeze, the number of bytes written for a thaw. 0 or a negative value is failure.
int Startd::send_process_tracking_cmd(const char* path, const char* state, int retries) {
    static const char* fn = "int Startd::send_process_tracking_cmd(const char*, const char*, int)";
    const bool freeze = std::strcmp(state, "FROZEN") == 0;
    // Root is switched by hand here instead of with AsRoot, because it is given up during each
    // sleep and taken again afterwards.
    NetProcess::setEuid(0);
    // Each return of this method goes through finish(), which logs the result and drops root. A
    // plain return would leave the daemon running as root.
    auto finish = [&](int rc) {
        dprintfx(D_FULLDEBUG, "%s: send command %s to file %s, return code %d\n", fn, state, path, rc);
        NetProcess::unsetEuid();
        return rc;
    };
    auto failed = [](int e) { cfgErrno(e); };
    // One write of word and a newline: the write's result, or -2 when the
    // file cannot be opened (errno in e).
    auto writeState = [path](const char* word, int& e) {
        // There is no O_CREAT, so a group that has been removed shows up as an open error and is
        // not replaced by an ordinary file.
        const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            e = errno;
            return -2;
        }
        std::string line = word;
        line += "\n";
        const ssize_t n = ::write(fd, line.data(), line.size());
        e = errno;
        ::close(fd);
        return static_cast<int>(n);
    };
    int rc = 0;
    // With retries 5 there are up to six writes, with a pause of 10000 microseconds after each of
    // the first five that fail. An open error is not retried.
    for (int tries = 0;; ++tries) {
        int e = 0;
        rc = writeState(state, e);
        if (rc == -2) {
            dprintfx(D_ALWAYS, "%s: Failed to open %s for write, errno=%d [%s]\n", fn, path, e, strerror(e));
            failed(e);
            return finish(-1);
        }
        if (rc > 0) break;
        if (tries < retries) {
            dprintfx(D_ALWAYS, "%s: sleep and try to send cmd %s again. (%d)\n", fn, state, tries + 1);
            NetProcess::unsetEuid();
            trackingDelay(10000);
            NetProcess::setEuid(0);
            continue;
        }
        // A freeze that failed for good may have stopped part of the group, so THAWED is written
        // once to let those tasks run again.
        if (freeze) {
            int te = 0;
            const int t = writeState("THAWED", te);
            if (t == -2) {
                dprintfx(D_ALWAYS, "%s: Failed to open %s for write, errno=%d [%s]\n", fn, path, te, strerror(te));
                failed(te);
            } else if (t <= 0) {
                dprintfx(D_ALWAYS, "%s: Failed to write THAWED to %s, errno=%d [%s]\n", fn, path, te, strerror(te));
                failed(te);
            }
        }
        dprintfx(D_ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n", fn, state, rc, e,
                 strerror(e));
        // Passed on after the errors of the thaw attempt, so that the error of the original
        // command is the last one handed over.
        failed(e);
        return finish(rc);
    }
    // A thaw is finished once it is written; only a freeze needs to be confirmed.
    if (!freeze) return finish(rc);
    // The kernel may take a while to freeze every task of the group.
    int wait_us = 100;
    // The wait doubles before each check, from 100 up to 102400 microseconds. Eleven checks add up
    // to 204700, so a group that will not freeze holds the caller for about a fifth of a second.
    for (int check = 0; check < 11; ++check, wait_us *= 2) {
        NetProcess::unsetEuid();
        trackingDelay(wait_us);
        NetProcess::setEuid(0);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s: Failed to open %s for read, errno=%d [%s]\n", fn, path, e, strerror(e));
            failed(e);
            break;
        }
        char* line = nullptr;
        size_t cap = 0;
        const ssize_t n = ::getline(&line, &cap, f);
        const int e = errno;
        std::fclose(f);
        if (n < 0) {
            std::free(line);
            dprintfx(D_ALWAYS, "%s: getline() error, return %d, errno=%d [%s]\n", fn, static_cast<int>(n), e,
                     strerror(e));
            failed(e);
            break;
        }
        // Compares six characters, which ignores the newline and tells FROZEN from FREEZING, the
        // state while tasks are still being stopped; the two differ at the third letter.
        const bool frozen = std::strncmp(line, "FROZEN", 6) == 0;
        std::free(line);
        if (frozen) {
            dprintfx(D_FULLDEBUG, "%s: state in %s has been set to %s\n", fn, path, state);
            return finish(1);
        }
    }
    const int e = errno;
    dprintfx(D_ALWAYS, "%s: state in %s can not be set to %s\n", fn, path, state);
    failed(e);
    return finish(-1);
}

// Kills a whole group in two rounds: freeze, read the pids, signal and thaw, then freeze, read
// again and thaw. It returns 0 only if the second reading finds no pid.
int Startd::terminate_tasks_of_group(const char* group_dir) {
    static const char* fn = "int Startd::terminate_tasks_of_group(const char*)";
    const std::string dir = group_dir;
    const std::string tasks = dir + "/tasks", state = dir + "/freezer.state";
    dprintfx(D_FULLDEBUG, "%s: kill all tasks in %s\n", fn, tasks.c_str());
    // Frozen tasks cannot fork, so the list read next stays complete while it is worked through.
    // If the freeze fails, that is only logged and the tasks found are still killed.
    int rc = send_process_tracking_cmd(state.c_str(), "FROZEN", 5);
    if (rc < 1) dprintfx(D_ALWAYS, "%s: can not write FROZEN to %s, rc = %d\n", fn, state.c_str(), rc);
    std::vector<int> pids;
    get_pids_from_file(tasks.c_str(), pids);
    if (!pids.empty()) {
        AsRoot root;
        for (int pid : pids) {
            // Whatever the file holds, init and the process groups are safe.
            if (pid <= 1) continue;
            dprintfx(D_ALWAYS, "%s: send SIGKILL to task %d\n", fn, pid);
            ::kill(pid, SIGKILL);
        }
    }
    // A frozen task does not act on SIGKILL until it runs again, so the thaw is what lets the
    // signals take effect. If it fails, there is no point in checking for survivors.
    rc = send_process_tracking_cmd(state.c_str(), "THAWED", 5);
    if (rc < 1) {
        dprintfx(D_ALWAYS, "%s: can not write THAWED to %s, rc = %d\n", fn, state.c_str(), rc);
        return -1;
    }
    // The second freeze holds whatever survived still for the recount, and the time it takes also
    // lets killed tasks leave the group.
    rc = send_process_tracking_cmd(state.c_str(), "FROZEN", 5);
    if (rc < 1) {
        dprintfx(D_ALWAYS, "%s: can not write FROZEN to %s when checking state, rc = %d\n", fn, state.c_str(), rc);
        return -1;
    }
    // The reader appends to the vector, so the pids of the first round have to go first.
    pids.clear();
    get_pids_from_file(tasks.c_str(), pids);
    // Thawed before the result is judged, so that survivors are not left frozen while the caller
    // waits to try again.
    rc = send_process_tracking_cmd(state.c_str(), "THAWED", 5);
    if (rc < 1) {
        dprintfx(D_ALWAYS, "%s: can not write THAWED to %s when checking state, rc = %d\n", fn, state.c_str(), rc);
        return -1;
    }
    if (pids.empty()) return 0;
    for (int pid : pids) dprintfx(D_ALWAYS, "%s: error, task %d can not be terminated.\n", fn, pid);
    return -1;
}

// Appends one pid for each line that is a plain decimal number and skips the others. Pids already
// in the vector are kept.
void Startd::get_pids_from_file(const char* path, std::vector<int>& pids) {
    static const char* fn = "void Startd::get_pids_from_file(const char*, std::vector<int>&)";
    AsRoot root;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, path, e, strerror(e));
        return;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) >= 0) {
        // The newline has to go, because decimalPid() refuses text with anything but digits in it.
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        int pid = 0;
        if (decimalPid(line, pid)) pids.push_back(pid);
    }
    std::free(line);
    std::fclose(f);
}

// Appends an entry for each subdirectory. Plain files, such as a control group's own tasks and
// freezer.state, are passed over.
void Startd::get_pids_from_dir(const char* dir, std::vector<int>& pids) {
    static const char* fn = "void Startd::get_pids_from_dir(const char*, std::vector<int>&)";
    AsRoot root;
    DIR* d = ::opendir(dir);
    if (d == nullptr) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Can not open directory %s, errno=%d [%s]\n", fn, dir, e, strerror(e));
        return;
    }
    while (dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = dir;
        path += "/";
        path += entry->d_name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s: Could not stat file %s, errno=%d [%s]\n", fn, path.c_str(), e, strerror(e));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        int pid = 0;
        // A directory with another kind of name is entered as -1 and not dropped. Callers skip it
        // as a pid, but process_tracking_freezer_umount() still learns from it that the parent
        // cannot be removed.
        pids.push_back(decimalPid(entry->d_name, pid) ? pid : -1);
    }
    ::closedir(d);
}

void Startd::add_pid_to_terminated_list(int starter_pid) {
    // Only the cleaning thread ever takes a pid out.
    if (process_tracking == 0 && !resourcesEnforced()) return;
    // The pid is in the list before the thread is started, so a new thread finds it on its first
    // pass.
    terminated_list.add_pid_to_terminated_list(starter_pid);
    startTerminatedListThread();
}

// Starts the cleaning thread unless it already runs or the shutdown has begun, so it may be called
// for every ended starter.
void Startd::startTerminatedListThread() {
    {
        std::lock_guard<std::mutex> g(cleaner_lock_);
        if (cleaner_running_ || terminated_list_end_.load()) return;
        // Set under the lock and before the thread exists, so that two callers at once cannot both
        // start one.
        cleaner_running_ = true;
    }
    const int rc = Thread::start(Thread::default_attrs, &Startd::handle_terminated_list, Thread::UNCONTROLLED_THREAD,
                                 "Startd::handle_terminated_list");
    // Without a thread nobody else would clear the flag: later pids would never start a cleaner,
    // and stopTerminatedListThread() would wait forever.
    if (rc < 0) {
        std::lock_guard<std::mutex> g(cleaner_lock_);
        cleaner_running_ = false;
        cleaner_cv_.notify_all();
    }
}

// Blocks until the cleaning thread has left. The flag is set before the event is posted; the other
// way round, the thread could wake, see no request to end and go back to sleep. With no thread
// running it returns at once.
void Startd::stopTerminatedListThread() {
    terminated_list_end_ = true;
    terminated_list.terminated_list_event.post(1);
    std::unique_lock<std::mutex> g(cleaner_lock_);
    cleaner_cv_.wait(g, [this] { return !cleaner_running_; });
}

void Startd::handle_terminated_list() {
    Startd* d = theStartd;
    if (d == nullptr) return;
    d->cleanTerminatedList();
    // The flag is cleared only after the last use of the list. The lock is held during the
    // notification, so the waiting stopTerminatedListThread() cannot return before this scope is
    // left.
    std::lock_guard<std::mutex> g(d->cleaner_lock_);
    d->cleaner_running_ = false;
    d->cleaner_cv_.notify_all();
}

// Cleans up after one ended starter: first its control group, then its WLM class. A group with
// processes left is put in retry and the method returns at once, so the class is kept until those
// processes are gone. With tracking off, only the class is dealt with.
void Startd::cleanStarterGroup(int pid, std::vector<int>& retry) {
    static const char* fn = "static void Startd::handle_terminated_list()";
    if (process_tracking != 0 && pid > 1) {
        const std::string dir = starterGroupDir(pid);
        // A group that is already gone counts as cleaned, and the class is still deleted below.
        if (!exists(dir)) {
            dprintfx(D_ALWAYS, "%s: starter directory %s has already been removed.\n", fn, dir.c_str());
        } else if (terminate_tasks_of_group(dir.c_str()) != 0) {
            dprintfx(D_ALWAYS, "%s: error, there are some processes left when starter %d exits.\n", fn, pid);
            retry.push_back(pid);
            return;
        } else {
            dprintfx(D_FULLDEBUG, "%s: remove directory %s\n", fn, dir.c_str());
            AsRoot root;
            const int rc = ::rmdir(dir.c_str());
            // A directory that cannot be removed is only logged; the pid is not put in retry,
            // since its tasks are gone.
            if (rc != 0) {
                const int e = errno;
                dprintfx(D_ALWAYS, "%s: can not remove directory %s, rc = %d, errno=%d [%s].\n", fn, dir.c_str(), rc,
                         e, strerror(e));
            } else {
                dprintfx(D_FULLDEBUG, "%s: directory %s was removed, rc = %d.\n", fn, dir.c_str(), rc);
            }
        }
    }
    if (resourcesEnforced() && pid > 1) {
        // This is the name createWLMClass() gave the class, used here only for the messages.
        const std::string cls = "QUARV/" + text(pid);
        dprintfx(D_FULLDEBUG, "%s: Forking child to call wlm_delete_class for class %s. [Startd]\n", fn,
                 cls.c_str());
        // The helper puts the class root in front itself.
        std::string arg = text(pid);
        const int rc = forkDeleteWLMClass(arg.data());
        if (rc != 0)
            dprintfx(D_ALWAYS, "%s: wlm_delete_class failed in child process for class %s, rc = %d. [Startd]\n", fn,
                     cls.c_str(), rc);
        else
            dprintfx(D_ALWAYS, "%s: wlm_delete_class succeeded in child process for class %s, rc = %d. [Startd]\n",
                     fn, cls.c_str(), rc);
    }
}

// The cleaning thread's loop: it empties the list, puts back the pids that could not be cleaned,
// and sleeps until an event or, if there are such pids, for 5 seconds at most. It ends when
// terminated_list_end_ is set.
void Startd::cleanTerminatedList() {
    static const char* fn = "static void Startd::handle_terminated_list()";
    Semaphore& lock = terminated_list.terminated_list_lock;
    Event& event = terminated_list.terminated_list_event;
    std::vector<int> retry;
    Timer timer;
    for (;;) {
        WRITE_LOCK(lock, "terminated_list_lock");
        int pid = 0;
        // takeLocked() needs the lock, but cleaning a group can take long, so the lock is released
        // for each pid and taken again before the next one. The loop therefore always ends with
        // the lock held.
        while (terminated_list.takeLocked(pid)) {
            RELEASE_LOCK(lock, "terminated_list_lock");
            cleanStarterGroup(pid, retry);
            // Clearing the event here cannot lose a request to stop: the flag is set before the
            // event is posted, and it is tested below once the list is empty.
            event.reset(0);
            WRITE_LOCK(lock, "terminated_list_lock");
        }
        // Checked only after the list has been emptied, so pids waiting at this moment are still
        // cleaned once. Those in retry are not tried again by this thread.
        if (terminated_list_end_.load()) {
            RELEASE_LOCK(lock, "terminated_list_lock");
            return;
        }
        if (!retry.empty()) {
            dprintfx(D_FULLDEBUG, "%s: Not all processes could be cleaned up.\n", fn);
            // The failed pids go back only now, after the loop. Returned at once, a group that
            // cannot be emptied would be taken again without a pause.
            terminated_list.appendLocked(retry);
            retry.clear();
            RELEASE_LOCK(lock, "terminated_list_lock");
            dprintfx(D_FULLDEBUG, "%s: Enabling terminated_list_timer for 5s.\n", fn);
            // The timer posts the same event that new work and shutdown use, so this one wait
            // covers all three.
            timer.enable(5000, &event);
            const int code = event.wait();
            // Cancelled before the event is cleared, so that a timer still pending cannot post it
            // afterwards and cut the next wait short.
            timer.cancel();
            event.reset(0);
            if (code != 0) dprintfx(D_FULLDEBUG, "%s: terminated_list_timer interrupted by event.\n", fn);
            dprintfx(D_FULLDEBUG, "%s: Woke up from terminated_list_timer.\n", fn);
        } else {
            RELEASE_LOCK(lock, "terminated_list_lock");
            dprintfx(D_FULLDEBUG, "%s: Begin waiting for terminated_list_event.\n", fn);
            event.wait();
            event.reset(0);
            dprintfx(D_FULLDEBUG, "%s: Woke up from waiting for terminated_list_event.\n", fn);
        }
        if (terminated_list_end_.load()) return;
    }
}

// Unmounts no file system. It kills what is left in the groups of this startd and of startds that
// no longer run, and removes their directories from the bottom up: starter groups, startd groups,
// then the Quarv root.
int Startd::process_tracking_freezer_umount() {
    static const char* fn = "int Startd::process_tracking_freezer_umount()";
    if (process_tracking == 0 || qv_freezer_dir.empty()) return 0;
    const std::string root_dir = qv_freezer_dir.data();
    // Nothing is left when an earlier call removed the root.
    if (!exists(root_dir)) return 0;
    std::vector<int> startds;
    get_pids_from_dir(root_dir.c_str(), startds);
    // Two reasons to leave the root alone: failed means that something could not be cleaned, kept
    // that a directory belongs to someone else. Only failed stands for an error.
    bool failed = false, kept = false;
    int rc = 0;
    for (int spid : startds) {
        if (spid <= 1 || runningDaemon(spid)) {
            // Not a startd's group, or the group of a startd that still runs
            // beside this one: the root stays for it.
            kept = true;
            continue;
        }
        const std::string sdir = root_dir + "/" + text(spid);
        std::vector<int> starters;
        get_pids_from_dir(sdir.c_str(), starters);
        // Tracks this one startd's group, while failed covers all of them, so trouble in one group
        // does not stop the others from being removed.
        bool emptied = true;
        for (int ppid : starters) {
            // A subdirectory that is not named by a starter's pid is left alone, which means that
            // its parent cannot be removed either.
            if (ppid <= 1) {
                emptied = false;
                failed = true;
                continue;
            }
            const std::string pdir = sdir + "/" + text(ppid);
            // A group its own daemon removed meanwhile is no failure.
            if (terminate_tasks_of_group(pdir.c_str()) != 0 && exists(pdir)) {
                dprintfx(D_ALWAYS, "%s: can not terminate all tasks in %s\n", fn, pdir.c_str());
                emptied = false;
                failed = true;
                continue;
            }
            if (!exists(pdir)) continue;
            dprintfx(D_FULLDEBUG, "%s: remove starter directory %s\n", fn, pdir.c_str());
            AsRoot root;
            const int r = ::rmdir(pdir.c_str());
            if (r != 0) {
                const int e = errno;
                dprintfx(D_ALWAYS, "%s: can not remove directory %s, rc = %d, errno=%d [%s].\n", fn, pdir.c_str(), r,
                         e, strerror(e));
                emptied = false;
                failed = true;
            }
        }
        // The startd's own group is emptied after its subgroups, because register_job puts the
        // starters' pids in this tasks file.
        rc = terminate_tasks_of_group(sdir.c_str());
        if (rc != 0 && !exists(sdir)) {
            rc = 0;
        } else if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: can not terminate all tasks in %s\n", fn, sdir.c_str());
            failed = true;
        } else if (emptied && exists(sdir)) {
            dprintfx(D_FULLDEBUG, "%s: remove startd directory %s\n", fn, sdir.c_str());
            AsRoot root;
            rc = ::rmdir(sdir.c_str());
            if (rc != 0) {
                const int e = errno;
                dprintfx(D_ALWAYS, "%s: can not remove directory %s, rc = %d, errno=%d [%s].\n", fn, sdir.c_str(),
                         rc, e, strerror(e));
                failed = true;
            }
        }
    }
    // The shared root goes only when no group failed and none belongs to another running startd,
    // or when it held no groups to begin with.
    if ((!failed && !kept) || startds.empty()) {
        AsRoot root;
        rc = ::rmdir(root_dir.c_str());
        if (rc != 0) {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s, can not remove directory %s, rc = %d, errno=%d [%s]\n", fn, root_dir.c_str(), rc,
                     e, strerror(e));
        }
    }
    return rc;
}
