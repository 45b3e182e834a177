// Start-up, signals, reconfiguration and shutdown of the region manager.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/RASModule.h"
#include "fwork/UnixListenInfo.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegistrationTransactions.h"
#include "security/CommandPermission.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/dprintf.h"

int RegMgrDaemon::initialize(int argc, char** argv) {
    const int rc = QvNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    registerCommands();
    // No command of this daemon comes from a user, the framework's entries
    // included.
    CommandPermission& p = CommandPermission::process();
    for (int i = 0; i < CommandPermission::Size; ++i) p.allowUsers(i, false);
    // Several simulated nodes share one machine: each names itself.
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    QvConfigReader::install();
    if (QvNetProcess::communicationDirectorySource == nullptr)
        QvNetProcess::communicationDirectorySource = [] { return QvConfigReader::getString("COMM"); };
    // Start-up runs under the configuration lock held for reading; config
    // swaps it for the write lock and back.
    CONFIG_READ_LOCK(QvConfigReadLock::processLock());
    return 0;
}

int RegMgrDaemon::startThreads() {
    if (!shutting_down.load()) {
        listening_count = new Semaphore(0, 3);
        dprintfx(D_LOCK,
                 "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, "
                 "%d shared locks\n",
                 __PRETTY_FUNCTION__, 3, listening_count->state(), listening_count->sharedCount());
        startRegionalManagerConnectionThread();
        const char* path = netprocessUnixPath();
        // A socket file left by an earlier region manager would stop the bind.
        ::unlink(path);
        startListener(new UnixListenInfo(path));
        startHeartbeatListenThread();
        startAdapterStatusUpdateThread();
        // Until each listener's open has returned (handleOpenReturn).
        WRITE_LOCK(*listening_count, "listening_count");
        RELEASE_LOCK(*listening_count, "listening_count");
        delete listening_count;
        listening_count = nullptr;
    }
    if (!shutting_down.load() && !open_failed.load()) {
        // The heartbeat evaluation's first run comes at once.
        statusMgtTimer.update_interval(settings().adapter_heartbeat_interval * 1000);
        statusMgtTimer.wakeup();
        startSendAdapterStatusThread();
        announce();
        printConfig();
    }
    // Start-up is over: the main thread's hold on the configuration lock
    // goes (a shutdown may have released it already).
    CONFIG_RELEASE_IF_HELD(QvConfigReadLock::processLock());
    return 0;
}

void RegMgrDaemon::announce() {
    if (QvMachine* own = ownMachine()) {
        own->queueStreamMaster(new RegMgrNotifyOutboundTransAction());
        own->rel_ref(__PRETTY_FUNCTION__);
    }
    queueRegionNotify();
    queueResourceManager(new RegMgrInfoOutboundTransAction());
}

void RegMgrDaemon::queueRegionNotify() {
    QvRegion* r = QvCluster::localRegion(ownRegion());
    if (r == nullptr) {
        dprintfx(D_FULLDEBUG, "%s: The cluster has no region %s: the resource manager is not told.\n",
                 __PRETTY_FUNCTION__, ownRegion().data());
        return;
    }
    r->rel_ref(__PRETTY_FUNCTION__);
    queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
}

int RegMgrDaemon::startRegionalManagerConnectionThread() {
    regionalManagerStreamListenInfo = new InetListenInfo(netprocessStreamPort(), RegionalManagerService);
    return startListener(regionalManagerStreamListenInfo);
}

void RegMgrDaemon::handleOpenReturn(int rc) {
    // Marked before the start-up can pass its wait: the shutdown below
    // begins only after the release, and the start-up must not announce.
    if (rc < 0) open_failed.store(true);
    if (listening_count != nullptr && listening_count->sharedCount() > 0)
        RELEASE_LOCK(*listening_count, "listening_count");
    if (rc < 0) shutdown();
}

void RegMgrDaemon::wakeUpListenSockets() {
    QvNetProcess::wakeUpListenSockets();
    if (RegMgrAdapterHBlistenInfo != nullptr) RegMgrAdapterHBlistenInfo->wakeUpListenThread();
}

void RegMgrDaemon::waitForListenSockets() {
    QvNetProcess::waitForListenSockets();
    // The heartbeat listener's thread may be the one shutting down.
    if (hb_thread.joinable() && hb_thread.get_id() != std::this_thread::get_id()) hb_thread.join();
}

void RegMgrDaemon::set_sigs() {
    registerSignal(SIGINT, &QvNetProcess::handleSigint);
    registerSignal(SIGHUP, &QvNetProcess::handleSighup);
    registerSignal(SIGTERM, &QvNetProcess::handleSigterm);
    registerSignal(SIGQUIT, &QvNetProcess::handleSigquit);
    registerSignal(SIGUSR2, &QvNetProcess::handleSigusr2);
    registerSignal(SIGPIPE, &QvNetProcess::handleSigpipe);
    ::signal(SIGPIPE, SIG_IGN);
}

void RegMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

void RegMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
}

void RegMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void RegMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
    reconfig();
    printConfig();
}

void RegMgrDaemon::handleSigusr2() {
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
    printConfig();
    dumpRegionMachineNames();
    RegMgrAdapter::dumpAdapterStatusPath();
    dumpSubnets();
    QvNetProcess::handleSigusr2();
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
}

void RegMgrDaemon::reconfig() {
    Semaphore& lock = QvConfigReadLock::processLock();
    CONFIG_WRITE_LOCK(lock);
    init_params();
    announce();
    dumpRegionMachineNames();
    RegMgrAdapter::dumpAdapterStatusPath();
    CONFIG_RELEASE_LOCK(lock);
}

void RegMgrDaemon::shutdown() {
    if (shutting_down.exchange(true)) return;
    wakeUpListenSockets();
    if (std::shared_ptr<RASModule> ras = RASModule::getDefRASModule()) ras->finalize();
    // Only this thread's own hold: another thread's is not ours to free.
    CONFIG_RELEASE_IF_HELD(QvConfigReadLock::processLock());
    waitForListenSockets();
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    // The frame's exit request: main stops the queues and connections and
    // returns the code.
    exit(0);
}
