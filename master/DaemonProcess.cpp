/*
 * Keeps one daemon running as a child process and restarts it when it dies. validate loads the
 * configuration and checks it, then startDaemonThread hands the record to a detached thread whose
 * runDaemon loop spawns the child, waits on _event and decides whether to go round again. The loop
 * ends when terminateDaemon has cleared _runs_here, when no child can be created, or when the
 * restarts pass the limit; endDaemon then acts on the result. Reference counts keep the record
 * alive for the threads that use it.
 */
#include "master/DaemonProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "fwork/CentralRoles.h"
#include "fwork/HostResolver.h"
#include "fwork/NetProcess.h"
#include "fwork/QvNetProcess.h"
#include "master/Master.h"
#include "util/AccessX.h"
#include "util/HolvikErrorLog.h"
#include "util/dprintf.h"

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
    case Master::CM: return new CMProcess;
    case Master::SCHEDD: return new ScheddProcess;
    case Master::STARTD: return new StartdProcess;
    case Master::KBDD: return new KbddProcess;
    case Master::REGMGR: return new RegMgrProcess;
    case Master::RESD: return new ResMgrProcess;
    case Master::QRYHELPER: return new QryhelperProcess;
    default: return nullptr;
    }
}

DaemonProcess::DaemonProcess(const char* name) : _name(name), _coredumpdir("/tmp") {
    // The event starts out posted, so that waiting for the end of a record that never had a child
    // returns at once. runDaemon resets it before it spawns.
    _event.post(0);
    // A program removed after validation is a daemon that ended (127).
    setExecFailureEnds(true);
}

DaemonProcess::~DaemonProcess() = default;

void DaemonProcess::exec_failure() {
    // After the fork: only async-signal-safe work. The text was formatted
    // before; the errno is appended here.
    char num[16];
    // errno is taken first, since write may change it. The digits come out last one first and are
    // turned round below: 13 gives "31" in rev and "13" in num. The do loop yields "0" for zero,
    // and the bound of 15 leaves room for the terminator.
    int e = errno, n = 0;
    char rev[16];
    do {
        rev[n++] = static_cast<char>('0' + e % 10);
        e /= 10;
    } while (e > 0 && n < 15);
    for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
    num[n] = '\0';
    ssize_t w = write(2, exec_failure_text_, std::strlen(exec_failure_text_));
    w = write(2, num, std::strlen(num));
    w = write(2, ".\n", 2);
    (void)w;
}

void DaemonProcess::baseConfigParms() {
    Master* m = Master::theMaster;
    if (m == nullptr) return;
    _comm_directory = m->commDirectory();
    _restarts_per_hour = m->RestartsPerHour;
}

void DaemonProcess::fromProgram(int d) {
    const CentralRoles roles = QvNetProcess::centralRoles();
    const CentralRoles::Program& p = roles.program(static_cast<CentralRoles::Daemon>(d));
    _executable = p.executable;
    _log = p.log;
    _coredumpdir = p.coredump_dir;
}

void DaemonProcess::configParms() { baseConfigParms(); }

int DaemonProcess::validate() {
    // The supervision thread reads the names and paths for its obituary.
    std::lock_guard<std::mutex> g(_lock);
    // This runs with _lock held, and the mutex is not recursive: no configParms override may call
    // a method that takes _lock, such as runsHere or sendSignal.
    configParms();
    char text[1200];
    if (_executable.empty()) {
        snprintf(text, sizeof text, "%s not specified in config file.", _name.data());
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "%s:%d %s", __FILE__, __LINE__, text);
        dprintfx(D_ALWAYS, "%s\n", text);
        return -1;
    }
    int rc = qv_accessx(_executable.data(), X_OK, 0);
    if (rc != 0) {
        // errno is saved before the formatting and logging calls, which may overwrite it.
        int e = errno;
        snprintf(text, sizeof text, "%s=%s: cannot execute.", _name.data(), _executable.data());
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "%s:%d %s", __FILE__, __LINE__, text);
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", text, rc, e);
        return -1;
    }
    if (_log.empty()) {
        snprintf(text, sizeof text, "%s log not specified in config file.", _name.data());
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "%s:%d %s", __FILE__, __LINE__, text);
        dprintfx(D_ALWAYS, "%s\n", text);
        return -1;
    }
    return 1;
}

// With only the constructor's core directory set, the words are the name, -f, -c, the
// communication directory, -C and /tmp. An empty core directory drops the last two.
std::vector<std::string> DaemonProcess::commandLine() const {
    std::vector<std::string> a{_name.data(), "-f", "-c", _comm_directory.data()};
    if (!_coredumpdir.empty()) {
        a.push_back("-C");
        a.push_back(_coredumpdir.data());
    }
    return a;
}

int DaemonProcess::spawn() {
    std::vector<std::string> words = commandLine();
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and must
    // stay unchanged until spawnv has returned.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    snprintf(exec_failure_text_, sizeof exec_failure_text_, "Error: exec of %s process failed, errno = ", _name.data());
    std::string path = _executable.data();
    // _event is handed over with the child; it is the event on which runDaemon and
    // InitWaitForTermination wait for the child's end.
    int pid = spawnv(&_event, -1, nullptr, path.c_str(), argv.data());
    return pid < 0 ? -1 : pid;
}

void DaemonProcess::endDaemon(int rc) {
    if (rc != MASTER_DIRECTED_TERMINATION && Master::theMaster) Master::theMaster->sigShutdown();
}

int DaemonProcess::get_ref(const char*) {
    std::lock_guard<std::mutex> g(ref_lock);
    return ++ref_count;
}

int DaemonProcess::rel_ref(const char*) {
    // The count is copied out and ref_lock released before the delete, because the mutex is a
    // member of the record being destroyed. The caller may use the returned number but, after a 0,
    // not the record.
    int count;
    {
        std::lock_guard<std::mutex> g(ref_lock);
        count = --ref_count;
    }
    // Only a fault of the master's own reference keeping goes below zero.
    if (count < 0) abort();
    if (count == 0) delete this;
    return count;
}

int DaemonProcess::display_ref() {
    std::lock_guard<std::mutex> g(ref_lock);
    return ref_count;
}

int DaemonProcess::runsHere() {
    std::lock_guard<std::mutex> g(_lock);
    return _runs_here;
}

int DaemonProcess::restarts() {
    std::lock_guard<std::mutex> g(_lock);
    return _restarts;
}

void DaemonProcess::sendSignal(int sig) {
    std::lock_guard<std::mutex> g(_lock);
    int p = pid();
    // Only a positive pid may reach kill: 0 would signal the master's own process group and -1
    // every process it is permitted to signal.
    if (p > 0) ::kill(p, sig);
}

void DaemonProcess::reconfigDaemon() { sendSignal(SIGHUP); }

void DaemonProcess::terminateDaemon() {
    std::lock_guard<std::mutex> g(_lock);
    // The flag is cleared before the signal goes out and under the same lock. When the child's end
    // wakes runDaemon, it therefore finds 0 and stops instead of restarting the daemon.
    _runs_here = 0;
    int p = pid();
    if (p > 0) ::kill(p, SIGTERM);
}

void DaemonProcess::decrementRestartCount() {
    std::lock_guard<std::mutex> g(_lock);
    if (_restarts > 0) --_restarts;
}

void DaemonProcess::InitWaitForTermination() {
    try {
        std::thread([this] {
            _event.wait();
            dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", "DaemonProcess::waitAndDeref",
                     _name.data(), display_ref() - 1);
            // This must stay the last use of the record in the thread, as it may delete it.
            rel_ref("DaemonProcess::waitAndDeref");
        }).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new thread to delete DaemonProcess object. rc = %d.\n", -e.code().value());
        // With no thread to do the waiting, the caller waits here itself and is blocked until the
        // child has ended.
        _event.wait();
        rel_ref("DaemonProcess::InitWaitForTermination");
    }
}

int DaemonProcess::startDaemonThread() {
    Master* m = Master::theMaster;
    if (m && m->NotFlag) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", _executable.data());
        return 0;
    }
    // The thread's reference is taken before the thread exists, because the thread releases it on
    // its own schedule. If creation fails, it is given back below.
    get_ref(__PRETTY_FUNCTION__);
    try {
        std::thread(startDaemon, this).detach();
    } catch (const std::system_error&) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", _name.data(), 1);
        rel_ref(__PRETTY_FUNCTION__);
        if (m) m->exit(1);
        return -1;
    }
    std::unique_lock<std::mutex> lk(first_mtx_);
    // The caller needs a reference of its own here: after a failed first start the thread may
    // release its reference before this wait is over. The predicate covers a start that finished
    // before the wait began.
    first_cv_.wait(lk, [this] { return first_done_; });
    return 0;
}

void DaemonProcess::firstStartDone() {
    std::lock_guard<std::mutex> g(first_mtx_);
    // runDaemon calls this after each successful spawn and once more on leaving, so that a thread
    // that never got a child also frees the waiting starter. Only the first call has an effect.
    if (first_done_) return;
    first_done_ = true;
    first_cv_.notify_all();
}

void DaemonProcess::startDaemon(void* record) {
    auto* d = static_cast<DaemonProcess*>(record);
    int rc = d->runDaemon();
    if (rc == RESTARTS_EXCEEDED && Master::theMaster) Master::theMaster->mail_exceeded_restarts_per_hour(d->_name.data());
    d->endDaemon(rc);
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, d->_name.data(),
             d->display_ref() - 1);
    // The mail, endDaemon and the log line above all use the record, so the release comes last.
    d->rel_ref(__PRETTY_FUNCTION__);
}

int DaemonProcess::runDaemon() {
    dprintfx(D_FULLDEBUG, "Entering %s", __PRETTY_FUNCTION__);
    int result = MASTER_DIRECTED_TERMINATION;
    // The lock is held from the test of _runs_here until the child exists. terminateDaemon thus
    // acts either before the test, and nothing is spawned, or after the spawn, when there is a pid
    // to signal.
    std::unique_lock<std::mutex> lk(_lock);
    bool ran = false;
    while (_runs_here) {
        ran = true;
        // The event is still posted from the constructor or the previous child; without the reset
        // the wait below would return at once.
        _event.reset(0);
        NetProcess::setEuid(0);
        int p = spawn();
        NetProcess::unsetEuid();
        if (p < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", _name.data());
            // No child will post the event now, so it is posted here for a thread waiting for the
            // record's end.
            _event.post(0);
            result = INSUFFICIENT_MEMORY;
            break;
        }
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", _name.data(), p);
        HolvikErrorLog(HOLVIK_DAEMON_STARTED, "Started %s, pid and pgroup = %d", _name.data(), p);
        firstStartDone();
        lk.unlock();
        _event.wait();
        const int status = waitStatus();
        // The low seven bits hold the signal and the next byte the exit code: 139 gives signal 11,
        // while 256 gives signal 0 and exit code 1.
        const int sig = status & 0x7f;
        Master* m = Master::theMaster;
        bool obit = false;
        string name, executable, log;
        {
            // A reconfiguration may rewrite the paths meanwhile.
            std::lock_guard<std::mutex> g(_lock);
            // The mail goes out only while no restart is counted, so a daemon that keeps dying
            // does not send one per death. It can go out again once decrementRestartCount has
            // brought the count back to 0. A SIGKILL or an ordered stop sends none.
            obit = _runs_here && sig != SIGKILL && _restarts == 0;
            if (obit) {
                name = _name;
                executable = _executable;
                log = _log;
            }
        }
        if (obit && m) m->obituary(status, name, executable, log);
        lk.lock();
        // The flag is tested again because terminateDaemon may have run while the lock was
        // released.
        if (!_runs_here) {
            result = MASTER_DIRECTED_TERMINATION;
            break;
        }
        string host = HostResolver::localName();
        if (sig != 0)
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", _name.data(),
                     host.data(), sig);
        else
            dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     _name.data(), _executable.data(), host.data(), (status >> 8) & 0xff);
        HolvikErrorLog(HOLVIK_DAEMON_DIED, "The %s (process %d) died.\n", _name.data(), p);
        ++_restarts;
        // The death is counted before the comparison. With a limit of 3 and no decrement, three
        // deaths are followed by a restart and the fourth ends the loop, after four starts in all.
        if (_restarts > _restarts_per_hour) {
            result = RESTARTS_EXCEEDED;
            break;
        }
    }
    if (!ran) _event.post(0);
    lk.unlock();
    firstStartDone();
    dprintfx(D_FULLDEBUG, "Leaving %s.\n", __PRETTY_FUNCTION__);
    return result;
}

// Subclasses: where each takes its program, log and core dump directory.
CMProcess::CMProcess() : DaemonProcess(CentralRoles::defaultProgram(CentralRoles::Negotiator)) {}
void CMProcess::configParms() {
    baseConfigParms();
    fromProgram(CentralRoles::Negotiator);
}
ScheddProcess::ScheddProcess() : DaemonProcess(CentralRoles::defaultProgram(CentralRoles::Schedd)) {}
void ScheddProcess::configParms() {
    baseConfigParms();
    fromProgram(CentralRoles::Schedd);
}
StartdProcess::StartdProcess() : DaemonProcess(CentralRoles::defaultProgram(CentralRoles::Startd)) {}
void StartdProcess::configParms() {
    baseConfigParms();
    fromProgram(CentralRoles::Startd);
    // The drain setting is copied when the configuration is read, so a later change in the master
    // reaches the command line only after another validate.
    _start_drained = Master::theMaster ? Master::theMaster->drain_startd : 0;
}
int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    // The starter is checked along with the startd, which is refused if the starter's program or
    // log is unusable. This record lives on the stack and must not go through get_ref and rel_ref,
    // since the last release would delete it.
    StarterProcess starter;
    return starter.validate();
}
std::vector<std::string> StartdProcess::commandLine() const {
    std::vector<std::string> a{_name.data(), "-f"};
    if (_start_drained) a.push_back("-d");
    if (!_coredumpdir.empty()) {
        a.push_back("-C");
        a.push_back(_coredumpdir.data());
    }
    a.push_back("-c");
    a.push_back(_comm_directory.data());
    return a;
}
KbddProcess::KbddProcess() : DaemonProcess(CentralRoles::defaultProgram(CentralRoles::Kbdd)) {}
void KbddProcess::configParms() {
    baseConfigParms();
    fromProgram(CentralRoles::Kbdd);
}
RegMgrProcess::RegMgrProcess() : DaemonProcess(CentralRoles::defaultProgram(CentralRoles::RegionMgr)) {}
void RegMgrProcess::configParms() {
    baseConfigParms();
    fromProgram(CentralRoles::RegionMgr);
}
ResMgrProcess::ResMgrProcess() : DaemonProcess(CentralRoles::defaultProgram(CentralRoles::ResourceMgr)) {}
void ResMgrProcess::configParms() {
    baseConfigParms();
    fromProgram(CentralRoles::ResourceMgr);
}
QryhelperProcess::QryhelperProcess() : DaemonProcess("Quarv_qryhelper") {}
void QryhelperProcess::configParms() {
    baseConfigParms();
    const CentralRoles roles = QvNetProcess::centralRoles();
    const CentralRoles::Program& cm = roles.program(CentralRoles::Negotiator);
    // The environment variable wins even when it is empty, and validate then refuses the daemon.
    // Otherwise the program is looked for beside the negotiator's: /a/bin/neg leads to
    // /a/bin/Quarv_qryhelper, and the current directory is used if dirname_qv fails.
    if (const char* env = std::getenv("QRYHELPER"); env != nullptr) {
        _executable = env;
    } else {
        char dir[10240];
        _executable = string(dirname_qv(cm.executable.data(), dir, sizeof dir) ? dir : ".") + "/Quarv_qryhelper";
    }
    _log = cm.log + ".qryhelper";
    _coredumpdir = cm.coredump_dir;
}
StarterProcess::StarterProcess() : DaemonProcess(CentralRoles::defaultProgram(CentralRoles::Starter)) {}
void StarterProcess::configParms() {
    baseConfigParms();
    fromProgram(CentralRoles::Starter);
}
