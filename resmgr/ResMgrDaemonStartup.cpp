// Start-up, signals and shutdown of the resource manager. The command
// table's registrations are ResMgrCommandTable.cpp's.
#include <signal.h>

#include <cstdlib>

#include "config/ConnectionSettings.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvCluster.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/RASModule.h"
#include "job/ResourceManagerDownRmEvent.h"
#include "job/ResourceManagerUpRmEvent.h"
#include "resmgr/RESDnotifyTxOut.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/dprintf.h"

namespace {

}  // namespace

int ResMgrDaemon::initialize(int argc, char** argv) {
    int rc = QvNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // Before the reading: the table's commands name the stanza keys they read.
    registerCommands();
    // Several simulated nodes share one machine: each names itself.
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    // The configuration itself is read by config (init_params), once the
    // daemon's own keywords are known.
    QvConfigReader::install();
    Semaphore& lock = QvConfigReadLock::processLock();
    // Start-up runs under the configuration lock held for reading; config
    // swaps it for the write lock and back.
    CONFIG_READ_LOCK(lock);
    return 0;
}

int ResMgrDaemon::startThreads() {
    // A shutdown during configuration (the database pool) leaves nothing to
    // start: the frame's exit request is already made.
    if (!shutting_down.load()) {
        listening_count = new Semaphore(0, 1);
        dprintfx(D_LOCK,
                 "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, "
                 "%d shared locks\n",
                 __PRETTY_FUNCTION__, 1, listening_count->state(), listening_count->sharedCount());
        startResourceManagerConnectionThread();
        // Until the listener's open has returned (handleOpenReturn).
        WRITE_LOCK(*listening_count, "listening_count");
        RELEASE_LOCK(*listening_count, "listening_count");
        delete listening_count;
        listening_count = nullptr;
    }
    // A listener that could not open has shut the daemon down: the master
    // does not learn of a resource manager that does not listen.
    if (!shutting_down.load()) {
        if (QvMachine* own = QvMachine::get_machine(HostResolver::localName().data()))
            own->queueStreamMaster(new RESDnotifyTxOut());
        dprintfx(D_FULLDEBUG, "Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
        _scheduler_registrations.queueLocked(new ResourceManagerUpRmEvent());
    }
    // Start-up is over: its hold on the configuration lock goes (a shutdown
    // may have released it already).
    CONFIG_RELEASE_IF_HELD(QvConfigReadLock::processLock());
    return 0;
}

int ResMgrDaemon::startResourceManagerConnectionThread() {
    const int port =
        QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->get_resd_stream_port() : DefaultStreamPort;
    resdCollectorStreamListenInfo = new InetListenInfo(port, ResourceManagerService);
    // The frame opens the socket on this thread, reports through
    // handleOpenReturn and starts the accepting thread.
    return startListener(resdCollectorStreamListenInfo);
}

void ResMgrDaemon::handleOpenReturn(int rc) {
    if (listening_count != nullptr && listening_count->sharedCount() > 0)
        RELEASE_LOCK(*listening_count, "listening_count");
    // The frame reports the socket's descriptor, or -1.
    if (rc < 0) shutdown();
}

void ResMgrDaemon::waitForListenSockets() {
    // Waits for the accepting threads the frame started; a listener that
    // never opened has none, so a shutdown after its failure waits for no
    // thread of its own.
    QvNetProcess::waitForListenSockets();
}

void ResMgrDaemon::wakeUpListenSockets() { QvNetProcess::wakeUpListenSockets(); }

void ResMgrDaemon::set_sigs() {
    registerSignal(SIGINT, &QvNetProcess::handleSigint);
    registerSignal(SIGHUP, &QvNetProcess::handleSighup);
    registerSignal(SIGTERM, &QvNetProcess::handleSigterm);
    registerSignal(SIGQUIT, &QvNetProcess::handleSigquit);
    registerSignal(SIGUSR2, &QvNetProcess::handleSigusr2);
    // A write to a closed peer must never end the process. Every thread
    // blocks signals, and the signal thread would give an unhandled SIGPIPE
    // its default action: it gets the framework's handler, which does
    // nothing, and the disposition is ignore for any thread that unblocks.
    registerSignal(SIGPIPE, &QvNetProcess::handleSigpipe);
    ::signal(SIGPIPE, SIG_IGN);
}

void ResMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void ResMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
}

void ResMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

void ResMgrDaemon::shutdown() {
    if (shutting_down.exchange(true)) return;
    if (EnergyCappingOn()) {
        capping_monitor();
        // The last cycle's writer stores the week before the exit: cut off
        // in the middle, the restart would lose the header.
        waitForCappingThreads();
    }
    dprintfx(D_FULLDEBUG, "Send QVR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
    _scheduler_registrations.queueLocked(new ResourceManagerDownRmEvent());
    wakeUpListenSockets();
    if (std::shared_ptr<RASModule> ras = RASModule::getDefRASModule()) ras->finalize();
    // Only this thread's own hold: a transaction's hold is not ours to free.
    CONFIG_RELEASE_IF_HELD(QvConfigReadLock::processLock());
    waitForListenSockets();
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    // The frame's exit request: main stops the queues and connections and
    // returns the code.
    exit(0);
}
