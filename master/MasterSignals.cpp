// Signals, the orderly shutdown, the immediate exit, the SIGINT restart of
// all daemons and the recycle that re-executes the master.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "config/QvConfigReadLock.h"
#include "fwork/HostResolver.h"
#include "fwork/RASModule.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterPidFile.h"
#include "util/Printer.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

// Carries the master from a signal or an exit request to its end or its restart. sigShutdown and
// exit both claim shutting_down under its lock, so one of them alone gets to run the shutdown;
// sigShutdown does so on a new thread, exit on the caller's. Both paths meet in shutdown, which
// ends in endProcess. restart_master claims the same state, but replaces the process image, and
// falls back to sigShutdown if that fails. endProcess flushes the stdio streams itself because
// _exit does not.
void Master::endProcess(int rc) {
    fflush(nullptr);
    _exit(rc);
}

void Master::set_sigs() {
    QvNetProcess::set_sigs();
    // Not one of the master's signals; taken so that its default action
    // (the end of the process) does not apply.
    registerSignal(SIGUSR1, &QvNetProcess::handleSigusr1);
}

void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    CONFIG_READ_LOCK(QvConfigReadLock::processLock());
    // Must be released before reconfigCmd, whose write lock would otherwise wait for this thread's
    // own read lock.
    CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    // The reading takes the lock for writing itself.
    reconfigCmd();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    try {
        // Runs on its own detached thread, so the handler returns without waiting for the daemons
        // to end.
        std::thread(sigintShutdownRestart, this).detach();
    } catch (const std::system_error& e) {
        // The error number is logged negated: EAGAIN, 11 on Linux, appears as -11.
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", -e.code().value());
        endProcess(1);
    }
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigusr2() {
    QvNetProcess::handleSigusr2();
    sendSigToDaemons(SIGUSR2);
}

// Leaves shutting_down alone, since moveDaemons starts daemons only while no shutdown is active.
// If one begins in the meantime, the daemons stay down.
void Master::sigintShutdownRestart(void* master) {
    auto* m = static_cast<Master*>(master);
    m->modifyTCPreuse();
    m->terminateDaemons();
    m->restoreTCPreuse();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::sigShutdown() {
    bool was;
    {
        // Test and change happen under one exclusive lock, so two signals arriving together cannot
        // both start a shutdown thread.
        std::unique_lock<std::shared_mutex> g(shutting_down_lock);
        was = shutting_down == SHUTDOWN_ACTIVE;
        if (!was) {
            shutdown_rc = recycle_failed_ ? 1 : 0;
            shutting_down = SHUTDOWN_ACTIVE;
            ++shutdown_threads_started;
        }
    }
    if (was) return;
    try {
        std::thread(startShutdown, this).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", -e.code().value());
        endProcess(1);
    }
}

void Master::startShutdown(void* master) {
    auto* m = static_cast<Master*>(master);
    // The timers go first, so that they do not fire while the daemons are being ended.
    m->stopTimers();
    m->modifyTCPreuse();
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->shutdown();
}

// Does not return. The caller must already have set shutting_down and shutdown_rc.
void Master::shutdown() {
    // The start-up thread may still be creating the credential service and writing the pid file,
    // which the next steps take down.
    waitForStartup();
    stopCredentialService();
    MasterPidFile::remove(getpid());
    wakeUpListenSockets();
    restoreTCPreuse();
    if (CM_state || RESD_state || RegMgr_state) {
        if (auto ras = RASModule::getDefRASModule()) ras->finalize();
    }
    // Comes after the wake-up above, which lets blocked listeners notice the shutdown.
    waitForListenSockets();
    if (Printer* p = Printer::defPrinter()) {
        if (shutdown_rc != 0) p->dumpLogsToFile();
        p->disablePrint();
    }
    endProcess(shutdown_rc);
}

// Uses rc only if no shutdown is active yet. Otherwise the process ends at once with 1, whatever
// rc was.
void Master::exit(int rc) {
    bool was;
    {
        std::unique_lock<std::shared_mutex> g(shutting_down_lock);
        was = shutting_down == SHUTDOWN_ACTIVE;
        if (!was) {
            shutting_down = SHUTDOWN_ACTIVE;
            shutdown_rc = rc;
        }
    }
    if (!was) shutdown();
    dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
    endProcess(1);
}

void Master::restart_master() {
    {
        std::unique_lock<std::shared_mutex> g(shutting_down_lock);
        if (shutting_down == SHUTDOWN_ACTIVE) return;
        shutting_down = SHUTDOWN_ACTIVE;
    }
    modifyTCPreuse();
    terminateDaemons();
    restoreTCPreuse();
    terminateUserProcesses();
    NetProcess::setEuid(0);
    std::string base = program_base_.data();
    char* argv[] = {base.data(), const_cast<char*>("-r"), nullptr};
    // Returns only on failure. The "-r" makes the new master count as recycled, so write_to_stderr
    // skips its start-up checks.
    execv(MasterExec.data(), argv);
    // Saved at once, before logging can change errno.
    int e = errno;
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Quarvel will be terminated.\n", myName(),
             HostResolver::localName().data(), e);
    {
        std::unique_lock<std::shared_mutex> g(shutting_down_lock);
        // Must be undone before sigShutdown, which would otherwise see an active shutdown and
        // return without doing anything.
        shutting_down = SHUTDOWN_NOT_ACTIVE;
        // The fallback shutdown of a failed recycle ends with 1.
        recycle_failed_ = true;
    }
    sigShutdown();
}

void Master::stopTimers() {
    theRestartTimer.update_interval(0);
    for (IntervalTimer* t : {theCMRTimer, theRESDRTimer, theRegMgrRTimer})
        if (t) t->update_interval(0);
    theScheddHostTimer.update_interval(0);
}

namespace {

const char* tcpRecycleFile() {
    static const string path = SysRoot::path("/proc/sys/net/ipv4/tcp_tw_recycle");
    return path.data();
}

}  // namespace

// Changes a leading '0' to '1' and notes that in tcp_reuse_setting_modified, so a setting that was
// already '1' is not switched off later. If the file cannot be opened, nothing changes.
void Master::modifyTCPreuse() {
    if (!tcp_reuse_env_var_set) return;
    FILE* f = fopen(tcpRecycleFile(), "r+");
    if (f == nullptr) return;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf, f);
    if (n > 0 && buf[0] == '0') {
        // Goes back to the start to overwrite the digit; stdio also requires repositioning between
        // a read and a write on the same stream.
        rewind(f);
        fputc('1', f);
        fflush(f);
        tcp_reuse_setting_modified = true;
    }
    fclose(f);
}

void Master::restoreTCPreuse() {
    if (!tcp_reuse_env_var_set || !tcp_reuse_setting_modified) return;
    FILE* f = fopen(tcpRecycleFile(), "r+");
    if (f == nullptr) return;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf, f);
    // Writes only if the value is still '1', so a setting changed by others in the meantime is
    // left as it is.
    if (n > 0 && buf[0] == '1') {
        rewind(f);
        fputc('0', f);
        fflush(f);
        tcp_reuse_setting_modified = false;
    }
    fclose(f);
}
