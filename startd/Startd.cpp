/*
 * Runs the daemon that starts and watches job steps on one node. Start-up parses the options,
 * fills the command table, reads the configuration, rebuilds steps left on disk and then starts
 * listeners and timers. Starters holds the steps; the code here ties that table to the local
 * machine object, the energy readings and the manager queues. updateContext is the periodic work:
 * it evaluates the run policy and, at every PollsPerUpdate-th poll, queues a machine report.
 * SIGHUP rereads the configuration in place, and SIGTERM ends the process through a shutdown
 * thread.
 */
#include "startd/Startd.h"
#include "startd/StarterProcess.h"

#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>
#include <iterator>

#include "config/ConnectionSettings.h"
#include "config/MachineRegions.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigSource.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/RegMgrtimeoutOutboundTransaction.h"
#include "fwork/RegionalManagerQueue.h"
#include "job/Status.h"
#include "startd/RemoveStartdMonitoringOutboundTransaction.h"
#include "startd/SendContextOutboundTransaction.h"
#include "startd/StartdLockOrder.h"
#include "util/CalculateTime.h"
#include "config/QvAdapterConfig.h"
#include "config/QvAdapterEvents.h"
#include "config/QvSwitchAdapter.h"
#include "config/QvAdapterHeartbeat.h"
#include <strings.h>
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/KTB.h"
#include "fwork/LocalMailer.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/TransAction.h"
#include "fwork/UnixListenInfo.h"
#include "security/CommandPermission.h"
#include "startd/AcctEventCommand.h"
#include "startd/AdapterHeartbeatInboundTransaction.h"
#include "startd/AlertNTBLSourcesInboundTransaction.h"
#include "startd/AvailableStarterInboundTransaction.h"
#include "startd/CMnotifyCommand.h"
#include "startd/CompleteJobInboundCommand.h"
#include "startd/ConfirmStartdDrainInboundTransaction.h"
#include "startd/DrainClassInboundTransaction.h"
#include "startd/DrainInboundTransaction.h"
#include "startd/ExtendWallClockLimitsInboundTransaction.h"
#include "startd/FlushInboundTransaction.h"
#include "startd/GetEnergyCoefficientsOutboundTransaction.h"
#include "startd/HierarchicalAcctUpdateInboundTransaction.h"
#include "job/HierarchicalCommunique.h"
#include "job/HierarchicalMessageIn.h"
#include "startd/HierarchicalStatusUpdateInboundTransaction.h"
#include "startd/InitiateExecInboundCommand.h"
#include "startd/JobPreemptCommand.h"
#include "startd/JobResumeCommand.h"
#include "startd/KillJobCommand.h"
#include "startd/MoveSpoolJobsInboundTransaction.h"
#include "startd/NetworkTableInboundTransaction.h"
#include "startd/OpenStreamInboundTransaction.h"
#include "startd/StartdJobStartOrder.h"
#include "startd/StartdMasterPort.h"
#include "startd/PassOpenSocketCommand.h"
#include "startd/QueryJobInboundTransaction.h"
#include "startd/QvConfigStart.h"
#include "startd/RESDnotifyCommand.h"
#include "startd/RegMgrNotifyCommand.h"
#include "startd/ResumeClassInboundTransaction.h"
#include "startd/ResumeInboundTransaction.h"
#include "startd/SendJobStepInboundTransaction.h"
#include "startd/SendPowerModeOutboundTransaction.h"
#include "startd/SpawnMpichParallelTaskInboundTransaction.h"
#include "startd/SpawnParallelTaskManagerInboundTransaction.h"
#include "startd/SpawnSSHDInboundTransaction.h"
#include "startd/StartdCkptOrderInboundTransaction.h"
#include "startd/StartdCkptUpdateInboundTransaction.h"
#include "startd/StartdMigrateOrderInboundTransaction.h"
#include "startd/StartdSendMigrationDataInboundTransaction.h"
#include "startd/StartdMachine.h"
#include "startd/StartdShutdownOutboundTransaction.h"
#include "startd/StartdJobCmd.h"
#include "startd/StartdSpecific.h"
#include "startd/StartdStep.h"
#include "startd/StartdVerifyNeededOutboundTransaction.h"
#include "startd/StartdVerifyAckInboundTransaction.h"
#include "startd/StatusUpdateInboundTransaction.h"
#include "startd/StepLimitCommand.h"
#include "startd/SuspendInboundTransaction.h"
#include "startd/SwitchTableFailureInboundTransaction.h"
#include "startd/TerminateTasksOfGroupInboundTransaction.h"
#include "startd/UserTasksTerminatedInboundTransaction.h"
#include "startd/VacateJobCommand.h"
#include "startd/VerifyActiveInboundTransaction.h"
#include "startd/WlmStatCommand.h"
#include "startd/StartdLinuxCpuAffinity.h"
#include "startd/StartdLinuxCpuManager.h"
#include "startd/StartdLinuxMcm.h"
#include "startd/StartdLinuxMcmManager.h"
#include "startd/StartdLinuxPCore.h"
#include "startd/StartdLinuxPCoreManager.h"
#include "startd/WzBlockFreeInboundTransaction.h"
#include "startd/XEventCommand.h"
#include "energy/QvCoEfficients.h"
#include "energy/QvEnergyUtil.h"
#include "thread/Thread.h"
#include "util/Catalog.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/SysRoot.h"
#include "util/VersionLine.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/PrinterToStdout.h"
#include "util/QvPrinter.h"
#include "util/dprintf.h"

extern char** environ;

namespace {



// An unset variable equals no value, so the callers' else branches are the defaults. The
// comparison is exact, including case.
bool envIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

}  // namespace

// Set at the start of the constructor and cleared late in the destructor. Static functions and
// transactions reach the daemon through it and test it for null first.
Startd* Startd::theStartd = nullptr;

// A replaceable function, so that xEvent and updateEnergy can run against a time other than the
// system's.
time_t (*Startd::clock)() = [] { return ::time(nullptr); };

// Only prepares what the first reading needs: theStartd, the keywords with their types, and the
// creation function for machines. The configuration itself is read in config().
Startd::Startd(int) {
    theStartd = this;
    // The startd's own keywords, known before the first reading.
    // (The central roles, the daemons' ports, programs and logs are the
    // framework's.)
    QvConfigReadKeywords::add({{"JOB_PROLOG", CV_STRING},
                               {"JOB_EPILOG", CV_STRING},
                               {"STARTD_DEBUG", CV_STRING},
                               {"MAX_STARTD_LOG", CV_INT},
                               {"POLL_INTERVAL_ONLY", CV_BOOL},
                               {"ENERGY_CAPPING_THRESHOLD", CV_DOUBLE},
                               {"ENERGY_CAPPING_LOG", CV_STRING},
                               {"STARTER_DEBUG", CV_STRING},
                               {"MAX_STARTER_LOG", CV_INT},
                               {"TRUNC_STARTER_LOG_ON_OPEN", CV_BOOL},
                               {"STATUS_FILE_MAIL_LINES", CV_INT},
                               {"EXECUTE_DIR", CV_STRING}});
    // The local machine: its run policy, measurements and region manager.
    QvConfigReadKeywords::add({{"MAX_STARTERS", CV_INT},
                               {"DSTG_MAX_STARTERS", CV_INT},
                               {"PRESTARTED_STARTERS", CV_INT},
                               {"START", CV_STRING},
                               {"SUSPEND", CV_STRING},
                               {"CONTINUE", CV_STRING},
                               {"VACATE", CV_STRING},
                               {"KILL", CV_STRING},
                               {"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", CV_BOOL},
                               {"CLASS", CV_LIST},
                               {"CUSTOM_METRIC_COMMAND", CV_STRING},
                               {"KBD_DEVICE", CV_STRING},
                               {"MOUSE_DEVICE", CV_STRING},
                               {"REGION_MGR_TIMEOUT", CV_INT},
                               {"PENDING_TX_WAIT", CV_INT},
                               {"CPU_AFFINITY_MODE", CV_STRING}});
    // The node's frequency for energy-aware steps.
    QvConfigReadKeywords::add({{"ENERGY_FREQUENCY_PROGRAM", CV_STRING}, {"ENERGY_FREQUENCY_PROGRAM_TIMEOUT", CV_INT}});
    // The checkpoint interval bounds and the preemption setting.
    QvConfigReadKeywords::add(
        {{"MIN_CKPT_INTERVAL", CV_INT}, {"MAX_CKPT_INTERVAL", CV_INT}, {"CKPT_PREEMPTION", CV_INT}});
    addRegionKeys();
    // Must be set before the configuration is read: init_local_machine casts the local machine to
    // StartdMachine and gives up if it was created as something else.
    QvMachine::setCreateFunction(StartdMachine::createStartdMachine);
}

// Opens again the reaping that ~Startd closes. As it sits in a destructor, it takes effect when
// the ReapReopen object itself goes.
Startd::ReapReopen::~ReapReopen() { StarterProcess::openReaping(); }

// Stops whatever still calls into this object before freeing what it uses: removal threads and
// reapers first, then the helper threads and timers, then the adapter layer and the queues. A
// thread is joined before the data it reads is deleted, so a new thread or timer needs its place
// in this order.
Startd::~Startd() {
    // Steps being removed on their own threads use the whole object.
    waitForRemoveJobs();
    // No reaper may reach the starter table or this object while they go.
    StarterProcess::closeReaping();
    // The cleaning thread works on this object; the groups go with it.
    stopTerminatedListThread();
    if (tracking_started_.load()) process_tracking_freezer_umount();
    {
        std::lock_guard<std::mutex> g(drain_thread_lock_);
        if (drain_thread_.joinable()) drain_thread_.join();
    }
    {
        std::lock_guard<std::mutex> g(shutdown_thread_lock_);
        if (shutdown_thread_.joinable()) shutdown_thread_.join();
    }
    // The prestarters' monitor takes this object's shutdown lock, a member
    // that goes before the starter table that would stop the monitor.
    Starters.stopPrestartersMonitor();
    stopVerificationDelay();
    cancelAllTimers();
    // The adapter layer's calls reach this object (the timers refresh the
    // adapters); the bad adapters' holds go.
    QvAdapterEvents::stop();
    {
        std::lock_guard<std::mutex> g(swtbl_drain_lock);
        if (swtbl_drain_thread.joinable()) swtbl_drain_thread.join();
    }
    while (QvSwitchAdapter* a = bad_adapters.delete_first()) a->rel_ref(__PRETTY_FUNCTION__);
    delete startd_ntbl;
    startd_ntbl = nullptr;
    // The queues' senders call this object's overrides.
    dropPeerQueues();
    // A status answer sent until now may have started one more removal.
    waitForRemoveJobs();
    {
        std::lock_guard<std::mutex> g(notify_threads_lock);
        // These are the host name resolution thread and the threads that drain queues to former
        // region managers, so this can wait for their last sends.
        for (auto& t : notify_threads) t.join();
        notify_threads.clear();
    }
    // An interval of 0 stops new runs and the wait outlasts a run in progress; only then can hb,
    // which the timer uses as its map, be deleted.
    hbTimer.update_interval(0);
    hbTimer.wait_till_inactive();
    delete hb;
    hb = nullptr;
    // Another Startd may have taken theStartd since; then its pointer stays.
    if (theStartd == this) theStartd = nullptr;
    delete _startd_linux_cpu_affinity;
    _startd_linux_cpu_affinity = nullptr;
    if (config_) config_->rel_ref(nullptr);
    if (node_coeff) node_coeff->rel_ref(nullptr);
    if (starterPrinter) starterPrinter->rel_ref(nullptr);
    starterPrinter = nullptr;
    // The process's environment may still be ours: then it stays.
    if (child_environ_ && environ != child_environ_) {
        // The strings come from strdup and the array from new[], as buildEnviron makes them, hence
        // the two ways of freeing.
        for (char** e = child_environ_; *e; ++e) std::free(*e);
        delete[] child_environ_;
    }
}

// initialize returns 1 to stop the start-up both for -v and for a bad option. early_exit_ tells
// them apart: 0 after printing the version, 1 after the usage text. A negative value means neither
// happened, and the framework's result stands.
int Startd::main(int argc, char** argv) {
    int rc;
    try {
        rc = QvNetProcess::main(argc, argv);
    } catch (const QvError& e) {
        // Start-up could not finish: never the code of an orderly end.
        e.explain(D_ALWAYS);
        return 1;
    }
    return early_exit_ >= 0 ? early_exit_ : rc;
}

void Startd::usage() {
    dprintfx(D_CATALOG | D_ALWAYS, 30, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n",
             dprintf_command(), program_base_.data());
    early_exit_ = 1;
}

// Parses the daemon's own options, lets the framework initialize, then fills the command table. A
// nonzero result ends the start-up, and the table is left unfilled in that case.
int Startd::initialize(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        program_path_ = argv[0];
        const char* slash = std::strrchr(argv[0], '/');
        program_base_ = slash ? slash + 1 : argv[0];
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Words that do not begin with a dash are passed over without complaint.
        if (a[0] != '-') continue;
        // An option is exactly a dash and one letter: "-fv" has length 3 and gets the usage text,
        // as does a lone "-".
        if (std::strlen(a) != 2) {
            usage();
            return 1;
        }
        switch (a[1]) {
        case 'C':
            if (i + 1 < argc) C_directory_ = argv[++i];
            break;
        case 'c':
            // A -c at the end of the line, with no directory after it, is ignored. -C and -i treat
            // a missing argument the same way.
            if (i + 1 < argc) comm_directory = argv[++i];
            break;
        case 'd': drainStartd(); break;
        case 'f': start_flag_ = true; break;
        case 'i':
            if (i + 1 < argc) ++i;
            break;
        case 'v': {
            VersionLine::print(program_base_.data());
            early_exit_ = 0;
            return 1;
        }
        default: usage(); return 1;
        }
    }

    // Runs after the options, so the values they store are in place when the framework
    // initializes.
    int rc = QvNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    CommandTable* t = command_table;
    // Each entry binds a command number to the handler class that CommandDriver runs for it.
    // Several numbers have a class of their own although they do the same work, such as
    // SpawnSSHDCmd, whose class builds on the one for SpawnMpichParallelTaskCmd.
    t->initCmd(XEventCmd, "XEvent", CommandDriver<XEventCommand>::run);
    t->initCmd(InitiateExecCmd, "InitiateExec", CommandDriver<InitiateExecInboundCommand>::run);
    t->initCmd(VacateJobCmd, "VacateJob", CommandDriver<VacateJobCommand>::run);
    t->initCmd(KillJobCmd, "KillJob", CommandDriver<KillJobCommand>::run);
    t->initCmd(DrainCmd, "DrainStartd", CommandDriver<DrainInboundTransaction>::run);
    t->initCmd(DrainClassCmd, "DrainClass", CommandDriver<DrainClassInboundTransaction>::run);
    t->initCmd(FlushCmd, "FlushStartd", CommandDriver<FlushInboundTransaction>::run);
    t->initCmd(SuspendCmd, "SuspendStartd", CommandDriver<SuspendInboundTransaction>::run);
    t->initCmd(ResumeCmd, "ResumeStartd", CommandDriver<ResumeInboundTransaction>::run);
    t->initCmd(ResumeClassCmd, "ResumeClass", CommandDriver<ResumeClassInboundTransaction>::run);
    t->initCmd(PassOpenSocketCmd, "PassOpenSocketStartd", CommandDriver<PassOpenSocketCommand>::run);
    t->initCmd(SpawnParallelTaskManagerCmd, "SpawnParallelTaskManager",
               CommandDriver<SpawnParallelTaskManagerInboundTransaction>::run);
    t->initCmd(AcctEventCmd, "AcctEventStartd", CommandDriver<AcctEventCommand>::run);
    t->initCmd(CMnotifyCmd, "CMnotifyStartd", CommandDriver<CMnotifyCommand>::run);
    t->initCmd(RegMgrNotifyCmd, "RegMgrNotifyStartd", CommandDriver<RegMgrNotifyCommand>::run);
    t->initCmd(RESDnotifyCmd, "RESDnotifyStartd", CommandDriver<RESDnotifyCommand>::run);
    t->initCmd(SendJobStepCmd, "SendJobStepCmd", CommandDriver<SendJobStepInboundTransaction>::run);
    t->initCmd(AvailableStarterCmd, "AvailableStarterCmd", CommandDriver<AvailableStarterInboundTransaction>::run);
    t->initCmd(JobStatusCmd, "JobStatus", CommandDriver<StatusUpdateInboundTransaction>::run);
    t->initCmd(CompleteJobCmd, "CompleteJob", CommandDriver<CompleteJobInboundCommand>::run);
    t->initCmd(StepLimitCmd, "StepLimitCmd", CommandDriver<StepLimitCommand>::run);
    t->initCmd(VerifyStartdCmd, "VerifyStartdCmd", CommandDriver<VerifyActiveInboundTransaction>::run);
    t->initCmd(SwitchTableFailureCmd, "SwitchTableFailureCmd",
               CommandDriver<SwitchTableFailureInboundTransaction>::run);
    t->initCmd(JobPreemptCmd, "JobPreempt", CommandDriver<JobPreemptCommand>::run);
    t->initCmd(JobResumeCmd, "JobResume", CommandDriver<JobResumeCommand>::run);
    t->initCmd(CkptUpdateCmd, "CkptUpdate", CommandDriver<StartdCkptUpdateInboundTransaction>::run);
    t->initCmd(CkptOrderCmd, "CkptOrder", CommandDriver<StartdCkptOrderInboundTransaction>::run);
    t->initCmd(QueryWlmStatCmd, "QueryWlmStatCmd", CommandDriver<WlmStatCommand>::run);
    t->initCmd(QueryJobsCmd, "queryJobs", CommandDriver<QueryJobInboundTransaction>::run);
    t->initCmd(UserTasksTerminatedTx, "UserTasksTerminatedTx",
               CommandDriver<UserTasksTerminatedInboundTransaction>::run);
    t->initCmd(JobModifyCmd, "ExtendWallClockLimits", CommandDriver<ExtendWallClockLimitsInboundTransaction>::run);
    t->initCmd(MoveSpoolJobsCmd, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    t->initCmd(HierarchicalMessageCmd, "HierarchicalMessageCmd", CommandDriver<HierarchicalMessageIn>::run);
    t->initCmd(HierarchicalStatusCmd, "HierarchicalStatusCmd",
               CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run);
    t->initCmd(HierarchicalAcctCmd, "HierarchicalAcctCmd",
               CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run);
    t->initCmd(SpawnMpichParallelTaskCmd, "SpawnMpichParallelTaskCmd",
               CommandDriver<SpawnMpichParallelTaskInboundTransaction>::run);
    t->initCmd(AdapterHeartbeatCmd, "AdapterHeartbeatCmd", CommandDriver<AdapterHeartbeatInboundTransaction>::run);
    t->initCmd(NetworkTableCmd, "NetworkTableCmd", CommandDriver<NetworkTableInboundTransaction>::run);
    t->initCmd(PingCmd, "OpenStream", CommandDriver<OpenStreamInboundTransaction>::run);
    t->initCmd(NTBLAlertCmd, "NTBLAlert", CommandDriver<AlertNTBLSourcesInboundTransaction>::run);
    t->initCmd(MigrateOrderCmd, "MigrateOrderCmd", CommandDriver<StartdMigrateOrderInboundTransaction>::run);
    t->initCmd(MigrateDataCmd, "MigrateDataCmd", CommandDriver<StartdSendMigrationDataInboundTransaction>::run);
    t->initCmd(SpawnSSHDCmd, "SpawnSSHDCmd", CommandDriver<SpawnSSHDInboundTransaction>::run);
    t->initCmd(StartdVerifyAckCmd, "StartdVerifyAck", CommandDriver<StartdVerifyAckInboundTransaction>::run);
    t->initCmd(WzBlockFreeCmd, "WzBlockFreeCmd", CommandDriver<WzBlockFreeInboundTransaction>::run);
    t->initCmd(ConfirmStartdDrainCmd, "ConfirmStartdDrainCmd",
               CommandDriver<ConfirmStartdDrainInboundTransaction>::run);
    t->initCmd(TerminateTasksOfGroupTx, "TerminateTasksOfGroupTx",
               CommandDriver<TerminateTasksOfGroupInboundTransaction>::run);
    // Has to follow the last initCmd, because it walks the table and sets the permission of the
    // entries that are valid by then.
    restrictUserCommands();
    return 0;
}

void Startd::restrictUserCommands() {
    // Of the startd's table only queries and the requests of a running
    // step's own processes come from users; starters and the keyboard
    // daemon are root on the Unix socket, so they count as daemons.
    static const int from_users[] = {QueryJobsCmd,          PassOpenSocketCmd, QueryWlmStatCmd,
                                     SpawnParallelTaskManagerCmd, SpawnMpichParallelTaskCmd, SpawnSSHDCmd};
    CommandPermission& p = CommandPermission::process();
    for (int i = 0; i < command_table->table_size(); ++i) {
        if (!command_table->is_valid(i)) continue;
        // A command that is not in from_users is explicitly closed to users, so a newly added
        // number is for daemons only until it is listed above.
        bool user = std::find(std::begin(from_users), std::end(from_users), i) != std::end(from_users);
        p.allowUsers(i, user);
    }
}

// Static, because it also serves as the body of the drain thread, which carries no object pointer.
void Startd::drainStartd() {
    if (theStartd) theStartd->Starters.drain(StarterTable::OTHERS);
}

// Before the cluster has been read there are no configured roles, and the built-in port is used;
// netprocessDgramPort does the same.
int Startd::netprocessStreamPort() {
    if (QvConfig::this_cluster == nullptr) return DefaultStreamPort;
    return centralRoles().startd_stream_port;
}

int Startd::netprocessDgramPort() {
    if (QvConfig::this_cluster == nullptr) return DefaultDgramPort;
    return centralRoles().startd_dgram_port;
}

const char* Startd::netprocessUnixPath() {
    // The path is built at the first call and kept, so the listener and later callers see the same
    // one even if the communication directory changes afterwards. The returned pointer is into the
    // member string. The datagram path below works alike.
    if (startd_unix_stream_path.empty())
        startd_unix_stream_path = commDirectory() + "/" + StartdUnixStreamFileName;
    return startd_unix_stream_path.data();
}

const char* Startd::netprocessUnixDgramPath() {
    if (startd_unix_dgram_path.empty()) startd_unix_dgram_path = commDirectory() + "/" + StartdUnixDgramFileName;
    return startd_unix_dgram_path.data();
}

// Makes the generic CPU, MCM and core classes create their Linux versions. config() calls it ahead
// of the first reading, so that objects made from then on are of these kinds.
void Startd::registerTopology() {
    CpuManager::registerAlloc(StartdLinuxCpuManager::allocCpuMgr);
    McmManager::registerAlloc(StartdLinuxMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(StartdLinuxPCoreManager::allocPCoreMgr);
    QvMcm::registerAlloc(StartdLinuxMcm::allocMcm);
    QvPCore::registerAlloc(StartdLinuxPCore::allocPCore);
}

// Installs the creation and decoding hooks first, then reads the configuration, derives the
// parameters and the local machine from it, and rebuilds the steps of the execute directory last,
// when adapters, loader and peer ports are known. A result of 1 stops the start-up. Moving a hook
// below the reading would leave objects of the wrong class behind.
int Startd::config() {
    installCreationFunctions();
    registerTopology();
    if (_startd_linux_cpu_affinity == nullptr) _startd_linux_cpu_affinity = new StartdLinuxCpuAffinity;
    // Starters and helpers are children of the process manager.
    if (ProcessQueuedInterrupt::process_manager == nullptr) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    // Several simulated nodes share one machine: each names itself.
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    QvConfigReader::install();
    // Every step the framework decodes here is a startd step.
    StartdStep::install();
    // Start orders and master ports decode into the startd's own payloads.
    StartdJobStartOrder::install();
    StartdMasterPort::install();
    if (QvNetProcess::communicationDirectorySource == nullptr)
        QvNetProcess::communicationDirectorySource = [] { return QvConfigReader::getString("COMM"); };
    config_ = new QvConfigStart;
    // The reference is held for the daemon's life; do_reconfig reads into the same object and the
    // destructor releases it.
    config_->get_ref(nullptr);
    CONFIG_WRITE_LOCK(configLock());
    int read = QvConfigReader::read(*config_);
    CONFIG_RELEASE_LOCK(configLock());
    if (!read) {
        dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
        return 1;
    }
    ConnectionSettings::apply();
    if (init_params() != 0) return 1;
    if (checkParams() != 0) return 1;
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          QUARV_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    // Needs the local machine that init_params has set up, since it stores there whether energy
    // data is available.
    initEnergy();
    readEnvironmentSwitches();
    init_environ();
    // Communiques go on to the children's startds; failures go back to the
    // schedd. Known before the execute directory's steps are rebuilt: a
    // rebuilt step asks its children for their status at once.
    HierarchicalCommunique::daemonPort(QV_XactStartd, netprocessStreamPort());
    HierarchicalCommunique::daemonPort(QV_XactSchedd, centralRoles().schedd_stream_port);
    setupAdaptersAndLoader();
    setupExecuteDir();
    readProcessTrackingSwitch();
    process_tracking_start();
    process_tracking_get_starter_list();
    return 0;
}

// Checks what the daemon cannot do without; it runs at start-up and again at every reread. A
// machine outside any group gives 1 and a missing STARTER or RELEASEDIR throws; during a reread
// both end the process through do_reconfig and reconfig.
int Startd::checkParams() {
    QvMachine* local = QvMachine::find_machine(HostResolver::localName().data());
    bool grouped = local && local->get_machine_group() != nullptr;
    // The group is tested before the reference from find_machine goes back.
    if (local) local->rel_ref(nullptr);
    if (!grouped) {
        dprintfx(D_ALWAYS, "This machine does not belong to any machine group.\n");
        return 1;
    }
    Starter = QvConfigReader::getString("STARTER");
    if (Starter.empty()) throw QvError(QvError::SEVERROR, "No Starter executable specified in config file, aborting\n");
    if (QvConfigReader::getString("RELEASEDIR").empty())
        throw QvError(QvError::SEVERROR, "RELEASEDIR not specified in config file, aborting\n");
    const struct {
        const char* keyword;
        const char* kind;
        const char* abort_text;
        const char* drain_text;
    } programs[] = {
        {"JOB_PROLOG", "job_prolog", "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
         "Access error for prolog program, %s. errno = %d: %s, draining node.\n"},
        {"JOB_EPILOG", "job_epilog", "Access error for epilog program, %s. errno = %d: %s, aborting\n",
         "Access error for epilog program, %s. errno = %d: %s, draining node.\n"},
    };
    for (const auto& p : programs) {
        string path = QvConfigReader::getString(p.keyword);
        // An empty keyword means no such program is wanted, which is fine; a named program must be
        // executable.
        if (path.empty() || ::access(path.data(), X_OK) == 0) continue;
        // errno is saved at once, before strerror_r or the configuration calls can change it.
        int e = errno;
        char buf[128];
        const char* why = strerror_r(e, buf, sizeof buf);
        // On the first reading a bad prolog or epilog stops the daemon. On a reread the node is
        // drained and the administrators get mail, so steps that are already running can finish.
        if (QvConfig::global_config_count.load() <= 1) throw QvError(QvError::SEVERROR, p.abort_text, path.data(), e, why);
        dprintfx(D_ALWAYS, p.drain_text, path.data(), e, why);
        drainInThread();
        PrologErrorMail(p.kind, path.data());
    }
    poll_interval_only = QvConfigReader::getBool("POLL_INTERVAL_ONLY", false);
    readSwitchTableErrorSettings();
    return 0;
}

void Startd::drainInThread() {
    std::lock_guard<std::mutex> g(drain_thread_lock_);
    // One drain thread at a time: a second request waits here for the first to end, and assigning
    // to a std::thread that is still joinable would terminate the process.
    if (drain_thread_.joinable()) drain_thread_.join();
    try {
        drain_thread_ = std::thread([] { drainStartd(); });
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", e.code().value());
        exit(1);
    }
}

string Startd::adminRecipients() {
    string to;
    // Gives the addresses separated by blanks, with one at the end: two entries a and b become "a
    // b ".
    for (const string& a : QvConfigReader::getList("QUARV_ADMIN")) to += a + " ";
    return to;
}

// Tells the administrators which program failed and how to bring the node back. The text says that
// the node is being drained, so it suits only callers that have started a drain, as checkParams
// does.
void Startd::PrologErrorMail(const char* kind, const char* path) {
    dprintfx(D_DAEMON, "Reporting %s access error to administrators.\n", kind);
    string host = HostResolver::localName();
    LocalMailer mail;
    mail.initialize(adminRecipients(), "", "Quarvel Reconfig Problem\n");
    mail.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path, host.data());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), host.data());
    mail.append_line("Please verify that the prolog/epilog file indicated exists on this machine,\n");
    mail.append_line("that the file is in the correct directory, and that the directory and the \n");
    mail.append_line("file have the correct access permissions.  If the file is not going to be \n");
    mail.append_line("available on the machine, remove the specification in the the Quarv_config file.\n\n\n");
    mail.append_line("Once the prolog/epilog problem has been corrected, use the following  \n");
    mail.append_line("procedure to resume the startd: \n\n");
    mail.append_line("\texec:  qvrctl -h <host> reconfig.\n");
    mail.append_line("\tverify in all of the logs that there are no more errors - if any errors \n");
    mail.append_line("\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n");
    mail.append_line("\tWhen reconfig has been executed with out any errors,\n\n");
    mail.append_line("\texec:  qvrctl -h <host> resume.\n");
    mail.send();
}

// Sends the log to the file named by STARTD_LOG. Without that keyword the present default printer
// stays in use, and the starters' printer is still set up.
void Startd::init_printer() {
    string log = QvConfigReader::getString("STARTD_LOG");
    if (!log.empty()) {
        // STARTD_DEBUG: the log's debug mask, a number (0x... allowed).
        string mask = QvConfigReader::getString("STARTD_DEBUG");
        uint64_t flags = D_ALWAYS;
        // Base 0 reads "0x10" as 16, "010" as 8 and "16" as 16. Text that is not a number gives 0,
        // which leaves D_ALWAYS alone in the mask.
        if (!mask.empty()) flags |= std::strtoull(mask.data(), nullptr, 0);
        auto* file = new PrinterToFile(log.data(), "a");
        file->setMaxSize(QvConfigReader::getInt("MAX_STARTD_LOG", PrinterToFile::DefaultMaxSize));
        Printer* p = new Printer(file, flags);
        Printer::setDefPrinter(p);
        QvConfigSource::logLastRead();
    }
    initStarterPrinter();
}

// The printer object is made once and only initialized again on later calls, because
// setupExecuteDir passes its pointer on to the execute directory's code.
void Startd::initStarterPrinter() {
    if (starterPrinter == nullptr) {
        starterPrinter = new QvPrinter(nullptr, D_ALWAYS);
        starterPrinter->get_ref(nullptr);
    }
    DaemonLog log(QvConfigReader::getString("STARTER_LOG"), QvConfigReader::getString("STARTER_DEBUG"),
                  QvConfigReader::getInt("MAX_STARTER_LOG", PrinterToFile::DefaultMaxSize),
                  QvConfigReader::getBool("TRUNC_STARTER_LOG_ON_OPEN", false) ? 1 : 0, 0);
    starterPrinter->initialize(1, log);
}

// Stores the ports at which peers are reached and creates the queues to the resource manager and
// the central manager. The region manager's queue is not made here but in init_regional_manager,
// as it depends on the region of the local machine.
void Startd::init_queues() {
    // Other startds (a step's parent, network-table peers) listen on ours.
    QvMachine::startd_stream_port = netprocessStreamPort();
    // The schedds: orders' barriers on their stream port, step statuses on
    // their status port.
    const CentralRoles roles = centralRoles();
    QvMachine::schedd_stream_port = roles.schedd_stream_port;
    QvMachine::schedd_status_port = roles.schedd_status_port;
    if (initResourceManagerQueue(roles)) resource_manager_known_ = true;
    // The central manager: where a step's reached wall-clock limit (90) goes.
    if (!roles.primaryCm().empty()) initCentralManagerQueues(roles);
}

// Turns environment variables into bits of startd_environment_flags. Each choice sets or clears
// its bits explicitly, so the outcome does not depend on their earlier value, and a value that is
// not recognized selects the same branch as an unset variable.
void Startd::readEnvironmentSwitches() {
    unsigned& f = startd_environment_flags;
    const unsigned barriers = ENV_NTBL_BARRIER | ENV_READY_BARRIER | ENV_COMPLETE_BARRIER;
    // The three barrier bits are cleared together first, so at most one of them is set afterwards.
    f &= ~barriers;
    if (envIs("QV_BARRIER", "network_table")) {
        f |= ENV_NTBL_BARRIER;
        dprintfx(D_COMMAND, "Network Table Barrier enabled.\n");
    } else if (envIs("QV_BARRIER", "ready_status")) {
        f |= ENV_READY_BARRIER;
        dprintfx(D_COMMAND, "Ready Status Barrier enabled.\n");
    } else if (envIs("QV_BARRIER", "complete_status")) {
        f |= ENV_COMPLETE_BARRIER;
        dprintfx(D_COMMAND, "Complete Status Barrier enabled.\n");
    } else {
        dprintfx(D_COMMAND, "No Barrier is enabled.\n");
    }

    if (envIs("QV_RESOLVE_ADDRESSES", "no")) {
        f &= ~ENV_RESOLVE_ADDRESSES;
        dprintfx(D_COMMAND, "Resolve configured addresses disabled.\n");
    } else {
        f |= ENV_RESOLVE_ADDRESSES;
        dprintfx(D_COMMAND, "Resolve configured addresses enabled.\n");
    }

    // Two bits encode three modes: ENV_CONN_PER_TX, ENV_CONN_PER_TABLE, or neither, which means
    // per node. The two are never left set together. Per table is the default.
    if (envIs("QV_NTBL_TX_CONNECTIONS", "per_transaction")) {
        f = (f | ENV_CONN_PER_TX) & ~ENV_CONN_PER_TABLE;
        dprintfx(D_COMMAND, "Connections per Network Transaction enabled.\n");
    } else if (envIs("QV_NTBL_TX_CONNECTIONS", "per_node")) {
        f &= ~(ENV_CONN_PER_TX | ENV_CONN_PER_TABLE);
        dprintfx(D_COMMAND, "Connections per Node enabled.\n");
    } else {
        f = (f | ENV_CONN_PER_TABLE) & ~ENV_CONN_PER_TX;
        dprintfx(D_COMMAND, "Connections per Network Table enabled.\n");
    }

    if (envIs("QV_PROCESS_NTBL_THREAD", "no")) {
        f &= ~ENV_NTBL_THREAD;
        dprintfx(D_COMMAND, "Separate thread to process ntbl is NOT enabled.\n");
    } else {
        f |= ENV_NTBL_THREAD;
        dprintfx(D_COMMAND, "Separate thread to process ntbl is enabled.\n");
    }

    const char* extra = std::getenv("QV_EXTRA_NTBL_BUFFER");
    int value = 0;
    if (extra) {
        char* end = nullptr;
        long v = std::strtol(extra, &end, 10);
        // The whole text must be a decimal number from 1 to 0x7fffffff. "4" gives 4; "4x", "0",
        // "-2" and an empty value give 0, which turns the extra buffer off and sets the scale
        // factor to 1.
        value = (end != extra && *end == '\0' && v > 0 && v <= 0x7fffffff) ? static_cast<int>(v) : 0;
    }
    if (value > 0) {
        ntbl_scale_factor = value;
        f |= ENV_EXTRA_NTBL_BUFFER;
        dprintfx(D_COMMAND, "Extra NTBL buffer is enabled. (%d)\n", value);
    } else {
        ntbl_scale_factor = 1;
        f &= ~ENV_EXTRA_NTBL_BUFFER;
        dprintfx(D_COMMAND, "Extra NTBL buffer is NOT enabled.\n");
    }

    if (envIs("QV_BYPASS_VERSION_HANDSHAKE", "yes")) {
        process_flags_ |= 0x1;
        dprintfx(D_COMMAND, "Bypass VERSION handshake.\n");
    } else {
        dprintfx(D_COMMAND, "VERSION handshake enabled.\n");
    }
}

// Copies env into a new array and extends its PATH: "PATH=/bin" becomes "PATH=/bin:/etc:/usr/etc".
// If no entry begins with "PATH=", a default one is appended. A null env counts as empty. The
// caller owns the array and its strings.
char** Startd::buildEnviron(char** env) {
    size_t n = 0;
    while (env && env[n]) ++n;
    // At most n + 2 places are used: the copies, one added PATH and the closing null pointer.
    char** out = new char*[n + 25];
    size_t k = 0;
    bool have_path = false;
    for (size_t i = 0; i < n; ++i) {
        if (std::strncmp(env[i], "PATH=", 5) == 0) {
            have_path = true;
            string s = string(env[i]) + ":/etc:/usr/etc";
            out[k++] = strdup(s.data());
        } else {
            out[k++] = strdup(env[i]);
        }
    }
    if (!have_path) out[k++] = strdup("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
    out[k] = nullptr;
    return out;
}

void Startd::init_environ() {
    char** fresh = buildEnviron(environ);
    // init_environ runs once, before any other thread: the array built
    // here stays the process's environment for good.
    environ = fresh;
    child_environ_ = fresh;
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char** e = fresh; *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
}

// Arms the timers, starts the listeners and then the helper threads. A listener that fails makes
// the result -1, but the remaining ones are still started.
int Startd::startThreads() {
    init_wakeup_timers();
    if (startd_environment_flags & ENV_RESOLVE_ADDRESSES) {
        // notify_threads is shared with notifyOldRegionManager, which can add to it from another
        // thread.
        std::lock_guard<std::mutex> g(notify_threads_lock);
        notify_threads.emplace_back(hostnameResolutionThread);
    }
    int rc = 0;
    if (startListener(new InetListenInfo(netprocessStreamPort(), netprocessService())) != 0) rc = -1;
    // A socket file left by an earlier startd would stop the bind.
    const char* path = netprocessUnixPath();
    ::unlink(path);
    // A step's own processes, which run as its user, send their requests
    // here; the peer's user decides which commands each may send.
    auto* unix_stream = new UnixListenInfo(path);
    unix_stream->openToAllUsers();
    if (startListener(unix_stream) != 0) rc = -1;
    const char* dgram = netprocessUnixDgramPath();
    ::unlink(dgram);
    if (startUnixDgramConnectThread() != 0) rc = -1;
    Starters.startPrestartersThread();
    // The list of terminated steps is kept for process tracking, so its thread is started only
    // when tracking is on.
    if (process_tracking != 0) startTerminatedListThread();
    return rc;
}

// Reads the raw keywords, 0 standing for unset. The defaults are applied in init_wakeup_timers,
// which can therefore also be called with settings from elsewhere.
Startd::TimerSettings Startd::readTimerSettings() {
    TimerSettings t;
    t.polling_frequency = QvConfigReader::getInt("POLLING_FREQUENCY", 0);
    t.polls_per_update = QvConfigReader::getInt("POLLS_PER_UPDATE", 0);
    t.job_acct_q_policy = QvConfigReader::getInt("JOB_ACCT_Q_POLICY", 0);
    t.job_limit_policy = QvConfigReader::getInt("JOB_LIMIT_POLICY", 0);
    return t;
}

void Startd::init_wakeup_timers() { init_wakeup_timers(readTimerSettings()); }

// Turns the settings into intervals in milliseconds and arms the timers; it also serves a reread,
// when the timers may already be running. For example, POLLING_FREQUENCY 60 and POLLS_PER_UPDATE 5
// give a context interval of 60000 and a cap of 300000. A JOB_LIMIT_POLICY of 600 seconds is then
// cut to 300000, and with accounting at its default of 300000 the two share one timer.
void Startd::init_wakeup_timers(const TimerSettings& t) {
    if (shutting_down.load()) return;
    int context = t.polling_frequency * 1000;
    if (context <= 0) context = 300000;
    dprintfx(D_ALWAYS, "Configuration keyword: %s = %d seconds\n", "POLLING_FREQENCY", context / 1000);
    PollsPerUpdate = t.polls_per_update > 0 ? t.polls_per_update : 1;
    dprintfx(D_ALWAYS, "Configuration keyword: %s = %d\n", "POLLS_PER_UPDATE", PollsPerUpdate.load());
    int acct = t.job_acct_q_policy > 0 ? t.job_acct_q_policy * 1000 : 300000;
    dprintfx(D_ALWAYS, "Configuration keyword: %s = %d seconds\n", "JOB_ACCT_Q_POLICY", acct / 1000);
    // Computed in 64 bits: a context interval of 300000 with 10000 polls per update gives
    // 3000000000, which does not fit an int.
    long long cap = static_cast<long long>(context) * PollsPerUpdate.load();
    int limit = t.job_limit_policy > 0 ? t.job_limit_policy * 1000 : 300000;
    if (cap < limit) limit = static_cast<int>(cap);
    dprintfx(D_ALWAYS, "Configuration keyword: %s is being set to %d\n", "JOB_LIMIT_POLICY", limit / 1000);

    std::lock_guard<std::mutex> g(shutdown_lock_);
    // Tested again under shutdown_lock_. shutdown() sets the flag under that lock and cancels the
    // timers after letting it go, so a reread that waited here cannot arm them once more.
    if (shutting_down.load()) return;
    context_timer.update_interval(context);
    // When accounting is due at least as often as the limit check, one timer does both at the
    // accounting interval; otherwise each has its own. The timers not in use are set to 0, which
    // matters when a reread changes the choice.
    if (acct <= limit) {
        acct_limit_timer.update_interval(acct);
        acct_timer.update_interval(0);
        limit_timer.update_interval(0);
    } else {
        acct_limit_timer.update_interval(0);
        acct_timer.update_interval(acct);
        limit_timer.update_interval(limit);
    }
    // Once an hour, whatever the configuration says.
    terminated_job_timer.update_interval(3600000);
    if (verification_needed.load()) startVerificationDelay();
}

// Stops the intervals first and then waits for actions in progress, so no action of these timers
// runs after the return. It must not be called from such an action, which would then wait for
// itself.
void Startd::cancelAllTimers() {
    context_timer.update_interval(0);
    acct_timer.update_interval(0);
    limit_timer.update_interval(0);
    terminated_job_timer.update_interval(0);
    context_timer.wait_till_inactive();
    acct_timer.wait_till_inactive();
    limit_timer.wait_till_inactive();
    terminated_job_timer.wait_till_inactive();
    // The combined timer stops too, so that no action runs while the
    // process ends.
    acct_limit_timer.update_interval(0);
    acct_limit_timer.wait_till_inactive();
}

void Startd::evaluate_situation() {
    // The machine's load is evaluated by its report; the bad adapters'
    // windows come with the switch adapters.
    Starters.evaluate_situation();
    restoreWindows();
    dprintfx(D_FULLDEBUG, "Exiting evaluate_situation\n");
}

// One poll: evaluates the run policy each time, and makes the machine report only when Polls is 0.
// With PollsPerUpdate at 3, Polls goes 0, 1, 2, 0, so a report goes out at every third poll.
// forceUpdate resets Polls to 0 to get one at the next poll.
void Startd::updateContext() {
    if (shutting_down.load()) return;
    try {
        evaluate_situation();
    } catch (const QvError& e) {
        // A run-policy expression that cannot be evaluated: the policy is
        // unusable, the startd ends.
        e.explain(D_ALWAYS);
        exit(1);
        return;
    }
    if (Polls.load() == 0) {
        // Keeps a reread, which holds the lock for writing, from changing the configuration while
        // the adapters are checked. The report is made after the release.
        CONFIG_READ_LOCK(configLock());
        checkReconfigAdapters();
        CONFIG_RELEASE_LOCK(configLock());
        update_collector();
        requestVerifications();
    }
    int next = Polls.load() + 1;
    // The comparison is >= and not ==, so Polls still wraps when a reread has lowered
    // PollsPerUpdate below it.
    Polls = next >= PollsPerUpdate.load() ? 0 : next;
    // -1 means that no coefficients have been received or refused yet. takeCoefficients sets 1 and
    // energyFunctionDisabled sets 0, and either ends the requests.
    if (isEnergyAware.load() == -1) requestEnergyCoefficients();
}

// Sends only when verification is still needed and the delay has run out. Both the delay thread
// and updateContext call it, so the request is repeated with later reports until
// verification_needed is cleared.
void Startd::requestVerifications() {
    if (!verification_needed.load() || !verification_request_ready_to_send.load()) return;
    dprintfx(D_DAEMON,
             regionManagerKnown() ? "%s: Queuing startd verification request to region manager daemon.\n"
                                  : "%s: Queuing startd verification request to resource manager daemon.\n",
             __PRETTY_FUNCTION__);
    queueToManager(new StartdVerifyNeededOutboundTransaction(3));
}

void Startd::startVerificationDelay() {
    // A reconfiguration while still unverified starts the wait again.
    stopVerificationDelay();
    std::lock_guard<std::mutex> g(delay_lock_);
    // stopVerificationDelay above has left this flag set; without the reset the new thread would
    // end its wait at once and send nothing.
    delay_cancel_ = false;
    try {
        delay_thread_ = std::thread([this] { verificationDelayThread(); });
    } catch (const std::system_error& e) {
        // No request goes out then: the flag to send stays clear.
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "Startd::verificationDelayThread", Thread::active_thread_count(), e.what());
    }
}

// Waits out the delay on a condition variable instead of sleeping, so that a stop can end it
// early. If the time runs out, it releases the request and sends the first one itself.
void Startd::verificationDelayThread() {
    dprintfx(D_COMMAND, "%s: Entered\n", __PRETTY_FUNCTION__);
    if (verification_needed.load()) {
        bool cancelled;
        {
            std::unique_lock<std::mutex> g(delay_lock_);
            // wait_for returns the predicate's value: true if a stop was asked for, false if the
            // full time passed. The predicate also guards against spurious wake-ups.
            cancelled = delay_cv_.wait_for(g, std::chrono::milliseconds(verification_delay_ms),
                                           [this] { return delay_cancel_; });
        }
        if (!cancelled) {
            verification_request_ready_to_send = true;
            requestVerifications();
        }
    }
    dprintfx(D_COMMAND, "%s: Exiting\n", __PRETTY_FUNCTION__);
}

void Startd::stopVerificationDelay() {
    std::unique_lock<std::mutex> g(delay_lock_);
    delay_cancel_ = true;
    delay_cv_.notify_all();
    if (delay_thread_.joinable()) {
        // The delay thread needs this mutex to return from its wait, so joining with the mutex
        // held would never end.
        g.unlock();
        delay_thread_.join();
    }
}

// A daemon that is already shutting down has no need of the orphan check.
bool Startd::orphanCheckApplies() { return !shutting_down.load(); }

// Vacates the running steps first and then begins the ordinary shutdown, which runs on its own
// thread.
void Startd::orphaned() {
    Starters.vacateAll();
    sigShutdown();
}

// Makes the next poll a reporting one and wakes the context timer for it. updatecontext below only
// wakes the timer, so it brings a report only if Polls happens to be 0.
void Startd::forceUpdate() {
    Startd* s = theStartd;
    if (s == nullptr) return;
    ++s->forced_updates;
    s->Polls = 0;
    if (!s->shutting_down.load()) s->wakeContextTimer();
}

void Startd::wakeContextTimer() {
    // An unarmed timer (before start-up arms it, or stopped) runs no action.
    if (context_timer.get_interval() > 0) context_timer.wakeup();
}

void Startd::updatecontext() {
    Startd* s = theStartd;
    if (s && !s->shutting_down.load()) s->wakeContextTimer();
}

// Notes keyboard or mouse activity in both places that keep it, the daemon and the local machine.
// With POLL_INTERVAL_ONLY set, the policy is not evaluated at once but waits for the next regular
// poll.
void Startd::xEvent() {
    last_x_event = clock();
    if (StartdMachine* m = StartdMachine::local()) m->last_x_event = static_cast<int>(last_x_event.load());
    if (!poll_interval_only && !shutting_down.load()) wakeContextTimer();
}

// SIGINT and SIGQUIT end the process at once with code 1, without the orderly shutdown that
// SIGTERM starts.
void Startd::set_sigs() {
    registerSignal(SIGINT, &QvNetProcess::handleSigint);
    registerSignal(SIGHUP, &QvNetProcess::handleSighup);
    registerSignal(SIGTERM, &QvNetProcess::handleSigterm);
    registerSignal(SIGQUIT, &QvNetProcess::handleSigquit);
    registerSignal(SIGUSR2, &QvNetProcess::handleSigusr2);
    registerSignal(SIGUSR1, &QvNetProcess::handleSigusr1);
    // A peer that closes its end must not end the startd.
    ::signal(SIGPIPE, SIG_IGN);
}

void Startd::handleSigquit() {
    dprintfx(D_DAEMON, "SIGQUIT occurred, shutting down startd.\n");
    exit(1);
}

void Startd::handleSigint() {
    dprintfx(D_DAEMON, "Received SIGINT.\n");
    exit(1);
}

// Only starts the shutdown thread, so signal handling is not held up while the starters are
// awaited.
void Startd::handleSigterm() {
    dprintfx(D_DAEMON, "Received SIGTERM, killing child processes.\n");
    sigShutdown();
}

void Startd::handleSigusr1() {
    dprintfx(D_DAEMON, "SIGUSR1 received .\n");
    dprintfx(D_DAEMON, "startd machine's state mode has been changed to normal.\n");
    // The first argument must match the manager that queueToManager will choose, so both look at
    // regionManagerKnown.
    queueToManager(new SendPowerModeOutboundTransaction(regionManagerKnown() ? 2 : 1, HostResolver::localName()));
    dprintfx(D_DAEMON, "SIGUSR1 leave .\n");
}

void Startd::handleSigusr2() {
    dprintfx(D_DAEMON, "SIGUSR2 received .\n");
    Starters.displayNetworkTables();
    QvNetProcess::handleSigusr2();
}

// Rereads the configuration with the configuration lock held for writing throughout, so that
// updateContext, which takes it for reading, does not see a half-changed state. The forced update
// then reports the new values soon.
void Startd::handleSighup() {
    dprintfx(D_DAEMON, "SIGHUP occurred.\n");
    // The heartbeat map comes again from the region manager.
    if (!myRegion().empty()) hbTimer.update_interval(0);
    CONFIG_WRITE_LOCK(configLock());
    reconfig();
    if (!shutting_down.load()) forceUpdate();
    number_of_networks = -1;
    dprintfx(D_NETWORKS, "NVX: %s: set number_of_networks = -1 at reconfig\n", __PRETTY_FUNCTION__);
    CONFIG_RELEASE_LOCK(configLock());
}

// A missing mandatory keyword raises QvError in checkParams. There is no usable configuration to
// go on with then, so the process ends with 1.
void Startd::reconfig() {
    try {
        do_reconfig();
    } catch (const QvError& e) {
        e.explain(D_ALWAYS);
        exit(1);
    }
}

// Reads the configuration again and carries it into the running daemon: connection settings,
// checks, the machine's policy, the region manager, process tracking and the timers. If the
// reading fails, the function returns before any of these, and the daemon goes on with what it
// had.
void Startd::do_reconfig() {
    if (shutting_down.load()) return;
    dprintfx(D_DAEMON, "Rereading configuration files.\n");
    if (config_ == nullptr) {
        config_ = new QvConfigStart;
        config_->get_ref(nullptr);
    }
    // The reread rewrites the local machine's configured values, which the
    // reports encode under the machine lock.
    StartdMachine* local = StartdMachine::local();
    if (local != nullptr) {
        // The machine lock comes first and the managed-resource lock second; the release below
        // goes the other way round.
        local->writeLock(__PRETTY_FUNCTION__);
        // The adapter list is rebuilt: the switch evaluation walks it under
        // the managed-resource lock.
        WRITE_LOCK(local->managed_resource_lock, "");
    }
    const bool read = QvConfigReader::read(*config_);
    if (local != nullptr) {
        // Both locks go before the steps below, because reconfigLocalMachine and merge_runpolicy
        // take the machine lock themselves.
        RELEASE_LOCK(local->managed_resource_lock, "");
        local->unLock(__PRETTY_FUNCTION__);
    }
    if (!read) {
        dprintfx(D_ALWAYS, "%s: The configuration could not be read again; the earlier one stays.\n", myName());
        return;
    }
    ConnectionSettings::apply();
    if (checkParams() != 0) {
        exit(1);
        return;
    }
    reconfigLocalMachine();
    reviewWindows();
    // The services daemon is looked for again.
    set_reconfig_adapters_ioctl_only(false);
    readProcessTrackingSwitch();
    process_tracking_start();
    // Changed intervals take effect here; if verification is still outstanding, its delay starts
    // afresh as well.
    init_wakeup_timers();
    // The prestarted starters reread the configuration too.
    Starters.postPrestarterEvent(StarterTable::POST_RECONFIG);
}

// Starts shutdown() on a thread of its own, because that function waits for starters and peers and
// ends the process itself. If the thread cannot be started, the process exits with 1 instead.
void Startd::sigShutdown() {
    std::lock_guard<std::mutex> g(shutdown_thread_lock_);
    // A second request finds the shutdown under way.
    if (shutdown_thread_.joinable()) return;
    try {
        shutdown_thread_ = std::thread([this] { shutdown(); });
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", e.code().value());
        exit(1);
    }
}

// Ends the daemon in order: mark the shutdown, signal the starters and wait for them, stop
// prestarters and timers, wake the listeners, tell the manager, wait for the listeners, and exit
// with 0. It does not return when it runs through; only a call that finds shutting_down already
// set returns.
void Startd::shutdown() {
    {
        std::lock_guard<std::mutex> g(shutdown_lock_);
        shutdownLock(__PRETTY_FUNCTION__);
        if (shutting_down.load()) {
            shutdownUnLock(__PRETTY_FUNCTION__);
            return;
        }
        dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
        // Set before the starters are signalled, with both shutdown locks held, so code that tests
        // the flag under one of them sees it before any step is ended.
        shutting_down = 1;
        Starters.kill_starters(SIGTERM);
        // The wait lets the shutdown lock go while it waits.
        Starters.active_starters_wait();
        shutdownUnLock(__PRETTY_FUNCTION__);
    }
    Starters.cleanPrestarters();
    stopVerificationDelay();
    cancelAllTimers();
    wakeUpListenSockets();
    // This thread normally holds no configuration lock: the release frees
    // only a hold of its own.
    CONFIG_RELEASE_IF_HELD(configLock());
    // The object is shared between this thread and the transaction, so it lives until the later of
    // the two has finished with it. The wait is entered only if the transaction was queued;
    // otherwise nothing would end it.
    auto sync = std::make_shared<StartdShutdownOutboundTransaction::Sync>();
    if (queueToManager(new StartdShutdownOutboundTransaction(sync))) sync->wait();
    waitForListenSockets();
    // No reread may start while the process ends.
    CONFIG_WRITE_LOCK(configLock());
    process_tracking_freezer_umount();
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    // From here on the default printer is silent, also while exit runs the static destructors.
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    exit(0);
}

// ---- Energy ----

const Startd::EnergyModule Startd::energy_modules[5] = {
    {"msr", "/dev/cpu/0/msr"},
    {"tarselaem", "/sys/devices/platform/aem.0/"},
    {"ipmi_si", "/sys/devices/platform/aem.0/subsystem/drivers/ipmi_si"},
    {"acpi_cpufreq", "/sys/devices/system/cpu/cpu0/cpufreq/"},
    {"cpufreq_userspace", "/sys/devices/system/cpu/cpu0/cpufreq/"},
};

// Judges a module by whether its path under the system prefix exists, not by the kernel's list.
// Returns 1 if it does, 0 if it does not, -1 for a null name and -2 for one that is not in the
// table. acpi_cpufreq and cpufreq_userspace share a path, so they test alike.
int Startd::checkModule(const char* name) {
    const int modsz = static_cast<int>(std::size(energy_modules));
    dprintfx(D_FULLDEBUG, "%s: modsz = %d\n", __PRETTY_FUNCTION__, modsz);
    if (name == nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Error: NULL module name!\n", __PRETTY_FUNCTION__);
        return -1;
    }
    for (const EnergyModule& m : energy_modules) {
        if (strcasecmp(m.name, name) != 0) continue;
        struct stat st {};
        if (::stat(SysRoot::path(m.path).data(), &st) != 0) {
            dprintfx(D_FULLDEBUG, "%s: module %s is not been loaded!\n", __PRETTY_FUNCTION__, name);
            return 0;
        }
        dprintfx(D_FULLDEBUG, "%s: module %s has been loaded already!\n", __PRETTY_FUNCTION__, name);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s: Error: bad module name(%s)!\n", __PRETTY_FUNCTION__, name);
    return -2;
}

// Runs modprobe for one module, discards its output and waits for it. Returns 1 only if the
// program exited normally with 0, and -1 for a failed pipe, a failed start or any other ending.
int Startd::loadModule(const char* name) {
    // Only the loader under the system prefix, by its absolute path and
    // without a shell: a "modprobe" found on PATH is never run as root.
    string loader = SysRoot::path("/sbin/modprobe");
    string command = loader + " " + name;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as its
    // standard output stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        dprintfx(D_FULLDEBUG, "%s: Fail to load module %s!\n", __PRETTY_FUNCTION__, name);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string arg0 = loader.data(), arg1 = name;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    // The child gets an empty environment, so nothing from the daemon's own variables reaches it.
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, loader.data(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        dprintfx(D_FULLDEBUG, "%s: Fail to load module %s!\n", __PRETTY_FUNCTION__, name);
        return -1;
    }
    char buf[256];
    // The output is read only to be dropped. Reading to the end keeps the child from blocking on a
    // full pipe, and the end is seen because the daemon's own writing side was closed before.
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    int st = 0;
    // A signal can interrupt the wait; repeating it makes sure that st is filled in and no zombie
    // stays.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        dprintfx(D_FULLDEBUG, "%s: Fail to load module %s (%s)!\n", __PRETTY_FUNCTION__, name, command.data());
        return -1;
    }
    dprintfx(D_FULLDEBUG, "%s: load module %s successful!\n", __PRETTY_FUNCTION__, name);
    return 1;
}

// Loads the modules that are not present yet and returns 1 only if all of them are there in the
// end. Loading is not tried for a module that checkModule finds.
int Startd::checkAndLoadEnergyDependModules() {
    bool failed = false;
    // A module that fails does not stop the ones after it.
    for (const EnergyModule& m : energy_modules)
        if (checkModule(m.name) != 1 && loadModule(m.name) != 1) failed = true;
    return failed ? 0 : 1;
}

// Decides at start-up whether energy data can be used. When the modules are there, isEnergyAware
// is left as it is, so that updateContext can go on to ask for coefficients. When they are not, it
// becomes 0, unless QUARV_ENERGY_INPUT_FILE names an input for testing, which turns both settings
// on.
void Startd::initEnergy() {
    int enabled = 0;
    // Loading modules needs root as the effective user. It is given back before the machine lock
    // is taken.
    NetProcess::setEuid(0);
    if (checkAndLoadEnergyDependModules()) {
        enabled = 1;
    } else {
        isEnergyAware = 0;
        dprintfx(D_ALWAYS, "WARN: The energy function is disabled because of can't load kernel module.\n");
        if (const char* input = std::getenv("QUARV_ENERGY_INPUT_FILE")) {
            enabled = 1;
            isEnergyAware = 1;
            dprintfx(D_ALWAYS, "[FVT] WARN: Can't load the energy module, enable FVT testing mode.\n");
            QvEnergyUtil::setTestInput(input);
        }
    }
    NetProcess::unsetEuid();
    if (StartdMachine* m = StartdMachine::local()) {
        m->writeLock(__PRETTY_FUNCTION__);
        m->set_energy_aware_enabled(enabled);
        m->unLock(__PRETTY_FUNCTION__);
    }
}

// Capping needs all four conditions. A threshold up to 1e-7 counts as not set, and an energy_aware
// of -1, still undecided, counts as on because the test is against 0.
int Startd::energyCappingOn(int energy_aware, int machine_enabled, double threshold, const string& setting) {
    return energy_aware != 0 && machine_enabled != 0 && threshold > 1e-7 && !setting.empty() ? 1 : 0;
}

int Startd::EnergyCappingOn() {
    // Reads the two keywords afresh, whereas the overload that takes a machine uses the values
    // kept in members. Without a local machine the answer is 0.
    StartdMachine* m = StartdMachine::local();
    return energyCappingOn(isEnergyAware.load(), m != nullptr ? m->energy_aware_enabled() : 0,
                           QvConfigReader::getDouble("ENERGY_CAPPING_THRESHOLD", 0.0),
                           QvConfigReader::getString("ENERGY_CAPPING_LOG"));
}

void Startd::requestEnergyCoefficients() {
    // fetch_add returns the value from before, so the first MaxEnergyRequests calls send and later
    // ones do nothing. The limit holds for the life of the daemon, whether or not an answer came.
    if (sendcnt.fetch_add(1) >= MaxEnergyRequests) return;
    // There is no region manager yet: the resource manager answers when
    // one is known.
    if (resourceManagerKnown())
        queueResourceManager(new GetEnergyCoefficientsOutboundTransaction(1));
    else
        queueRegionalManager(new GetEnergyCoefficientsOutboundTransaction(2));
}

void Startd::energyFunctionDisabled() {
    std::lock_guard<std::mutex> g(energylock);
    isEnergyAware = 0;
}

// Takes a set of coefficients into use, marks the node as energy-aware and applies the frequency
// to the CPUs. Returns the frequency that was set as the upper cap.
int Startd::takeCoefficients(QvCoEfficients* set) {
    int freq;
    // The new reference is taken before the old one is released, so receiving the same object
    // twice does not free it in between.
    set->get_ref(nullptr);
    {
        std::lock_guard<std::mutex> g(energylock);
        if (node_coeff) node_coeff->rel_ref(nullptr);
        node_coeff = set;
        isEnergyAware = 1;
        int zero = set->firstZeroRowFrequency();
        // A negative answer means the set has no such row, and the earlier default frequency
        // stays.
        if (zero >= 0) default_frequency = zero;
        // Copied inside the lock, so that the writes below and the returned value agree even if
        // another set arrives meanwhile.
        freq = default_frequency;
    }
    // The CPU files are written outside the lock.
    QvEnergyUtil::set_all_cpu_governors("ondemand");
    QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MIN, 1);
    QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MAX, freq);
    return freq;
}

void Startd::displayCoefficients() {
    // takeCoefficients can release the old set at any time; the lock keeps it in place while it is
    // printed.
    std::lock_guard<std::mutex> g(energylock);
    if (node_coeff) node_coeff->displayCoEfficients(1);
}

// ---- Administrator mail ----

void Startd::vnsdErrorMail() {
    string host = HostResolver::localName();
    dprintfx(D_DAEMON | D_HEARTBEAT, "Reporting VNSD failure to administrators. Error detected while contacting VNSD on %s\n",
             host.data());
    LocalMailer mail;
    char subject[512];
    // A subject longer than the buffer is cut at 511 characters.
    std::snprintf(subject, sizeof subject, Catalog::text(22, 56, "Quarvel cannot contact VNSD on machine %1$s \n"),
                  host.data());
    mail.initialize(adminRecipients(), "", subject);
    mail.append_line(Catalog::text(22, 57,
                                   "The ktb_command function timed out while trying to contact VNSD on machine %1$s. "
                                   "Check to see if VNSD is available on the machine.\n\n"),
                     host.data());
    // The catalog text is passed as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    mail.append_line("%s", Catalog::text(22, 58,
                                         "Quarvel will mark the switch adapters on this machine as unavailable until "
                                         "VNSD can be contacted.\n\n"));
    mail.send();
}

// Reports a failed unload of a switch table. The advice depends on the adapter's type; a null
// adapter counts as type 0. The text on draining appears only if the setting asks for it, but the
// drain itself is not started here.
void Startd::swtblErrorMail(QvSwitchAdapter* adapter) {
    dprintfx(D_DAEMON, "Reporting Switch Table failure to administrators.\n");
    string host = HostResolver::localName();
    bool drain;
    {
        // The setting is copied once, so both passages about draining agree even if a reread
        // changes it in between.
        std::lock_guard<std::mutex> g(swtbl_settings_lock);
        drain = drainOnSwitchTableError;
    }
    const int adapter_type = adapter != nullptr ? static_cast<int>(adapter->sub_type()) : 0;
    LocalMailer mail;
    mail.initialize(adminRecipients(), "", "Quarvel Problem\n");
    mail.append_line("Error unloading the switch table on \"%s\"\n\n", host.data());
    if (drain) mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), host.data());
    if (adapter_type == HpsAdapterType)
        mail.append_line("Refer to the \"Switch Network Interface for Pavoth Pelmark High Performance Switch \n"
                         "Administration Guide and Reference\" for information on debugging the network table "
                         "services problem.\n\n");
    else
        mail.append_line("Refer to the \"Nevrun Runtime Edition, \nKTB API Programming Guide\" for information on \n"
                         "debugging the switch table problem.\n\n");
    if (drain)
        mail.append_line("Once the switch table problem has been corrected the startd \ncan be resumed using the "
                         "command \"qvrctl -h <host> resume startd\".\n");
    mail.send();
}

void Startd::KE_ErrorMail() {
    dprintfx(D_DAEMON, "Reporting Kernel Extension failure to administrators.\n");
    dprintfx(D_DAEMON, "A different version of the Kernel Extension was detected.  Reboot node. \n");
    string host = HostResolver::localName();
    LocalMailer mail;
    mail.initialize(adminRecipients(), "", "Quarvel KE Problem\n");
    mail.append_line("A different version of the Kernel Extension was detected.  You will need to reboot the "
                     "node,\"%s\", to get the correct Kernel Extension into effect.\n\n",
                     host.data());
    mail.send();
}

// A negative n names the startd's own log; otherwise n is the suffix of a starter's log, so 2 with
// a STARTER_LOG of /log/StarterLog gives /log/StarterLog.2.
string Startd::statusErrorLogFile(int n) {
    if (n < 0) return QvConfigReader::getString("STARTD_LOG");
    return QvConfigReader::getString("STARTER_LOG") + "." + std::to_string(n).c_str();
}

// Writes the last lines of a log to a new file and returns its descriptor, positioned at the
// start, or -1 if the file could not be made. The caller closes the descriptor and removes the
// file. A log that cannot be opened gives an empty file, not an error.
int Startd::copyLogTail(const string& log, int lines, const string& temp) {
    // A fixed name that root writes: take away whatever is there (a link
    // itself, never what it points to) and create the file afresh.
    if (::unlink(temp.data()) != 0 && errno != ENOENT) return -1;
    int fd = ::open(temp.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // One slot for each line wanted. lines must be above 0, since the indices below are taken
    // modulo the size; ioErrorMail sees to that.
    std::vector<std::string> ring(static_cast<size_t>(lines));
    size_t seen = 0;
    if (FILE* in = std::fopen(log.data(), "re")) {
        std::string line;
        int c;
        while ((c = std::fgetc(in)) != EOF) {
            line += static_cast<char>(c);
            if (c == '\n') {
                // The slot of the oldest line is overwritten once the ring is full, so memory is
                // bounded by the number of lines, not by the size of the log.
                ring[seen++ % ring.size()] = std::move(line);
                line.clear();
            }
        }
        // A last line without a newline counts as a line too.
        if (!line.empty()) ring[seen++ % ring.size()] = std::move(line);
        std::fclose(in);
    }
    size_t first = seen > ring.size() ? seen - ring.size() : 0;
    for (size_t i = first; i < seen; ++i) {
        const std::string& l = ring[i % ring.size()];
        if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Mails the administrators that a status file could not be written, with the end of the log
// concerned. If the lines cannot be had, the mail still goes out and says so.
void Startd::ioErrorMail(int n) {
    string log = statusErrorLogFile(n);
    const char* slash = std::strrchr(log.data(), '/');
    string base = slash ? slash + 1 : log.data();
    int lines = QvConfigReader::getInt("STATUS_FILE_MAIL_LINES", 0);
    // Gives the ring in copyLogTail a positive size, whatever the keyword says.
    if (lines <= 0) lines = 20;
    dprintfx(D_DAEMON, "Reporting file I/O error to administrators.\n");
    string temp = log + ".temp";
    // Logging to standard error: there is no file to copy lines from (and
    // no ".temp" is made in whatever directory the startd runs in).
    int fd = log.empty() ? -1 : copyLogTail(log, lines, temp);
    string host = HostResolver::localName();
    LocalMailer mail;
    mail.initialize(adminRecipients(), "", "Quarvel Problem\n");
    mail.append_line("%s Error attempting to write a status file on \"%s\"\n", base.data(), host.data());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), host.data());
    if (fd >= 0) {
        mail.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, base.data());
        char piece[8192];
        ssize_t got;
        // One byte less than the buffer is read, which leaves room for the terminator that "%s"
        // needs.
        while ((got = ::read(fd, piece, sizeof piece - 1)) > 0) {
            piece[got] = '\0';
            mail.append_line("%s", piece);
        }
        ::close(fd);
        ::unlink(temp.data());
    } else {
        dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", temp.data(), log.data());
        mail.append_line("Can't open %s, unable to append lines from %s\n", temp.data(), log.data());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, base.data());
    mail.send();
}

void Startd::handleIOerror(int n) {
    // exchange returns the old value, so just one caller finds 0 and sends the mail, even when
    // several threads fail at once. The drain is requested for every error.
    if (ioErrorReported.exchange(1) == 0) ioErrorMail(n);
    drainInThread();
}

// ---- Run policy corrections ----

int Startd::correctPrestartedStarters(int prestarted, int max_starters, int dstg_max_starters, int& changes) {
    // Two corrections follow one another. With maxima 4 and 2, a value of -3 becomes 1 and 10
    // becomes 6, with one change each. With both maxima 0, -3 first becomes 1 and then 0, with two
    // changes. The caller uses the count to see whether the configured value was altered.
    changes = 0;
    if (prestarted < 0) {
        dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", prestarted);
        prestarted = 1;
        ++changes;
    }
    // Added in 64 bits, since two large maxima could overflow an int.
    long long sum = static_cast<long long>(max_starters) + dstg_max_starters;
    if (sum < prestarted) {
        int limit = static_cast<int>(sum);
        dprintfx(D_ALWAYS,
                 "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). "
                 "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(%d).\n",
                 prestarted, max_starters, dstg_max_starters, limit);
        prestarted = limit;
        ++changes;
    }
    return prestarted;
}

// ---- Per-thread data ----

void Startd::installCreationFunctions() {
    // Per-thread data made from now on is of the startd's kind, which threadSpecific relies on.
    // config() therefore calls this first.
    QvNetProcessSpecific::_allocFcn = StartdSpecific::allocStartdSpecific;
    HierJobCmd::_allocFcn = StartdJobCmd::allocStartdJobCmd;
}

namespace {
// Returns the calling thread's own data. A thread without it, or with another class of it, aborts
// the process: there would be nowhere to keep its error number.
StartdSpecific* threadSpecific(const char* who) {
    auto* mine = dynamic_cast<StartdSpecific*>(QvNetProcessSpecific::current());
    if (mine == nullptr) {
        dprintfx(D_ALWAYS, " %s,could not find the running thread\n", who);
        std::abort();
    }
    return mine;
}
}  // namespace


// The configuration error number is kept per thread, so readers on different threads do not
// overwrite each other's.
int Startd::cfgErrno() { return threadSpecific(__PRETTY_FUNCTION__)->cfgErrno(); }

void Startd::cfgErrno(int e) {
    dprintfx(D_FULLDEBUG, "setting cfgErrno() to %d\n", e);
    threadSpecific(__PRETTY_FUNCTION__)->cfgErrno(e);
}
// ---- the shutdown lock and the job totals

namespace {

// One place for the three lock operations, so that the trace shows the caller's name: how is 0 for
// a shared hold, 1 for an exclusive one, and anything else releases. The name serves the trace
// only; a long one is cut.
void traceShutdownLock(Semaphore& sem, const char* who, int how) {
    char name[QV_LOCK_NAME_SIZE];
    snprintf(name, sizeof name, "shutdown lock in %s", who);
    if (how == 0)
        READ_LOCK(sem, name);
    else if (how == 1)
        WRITE_LOCK(sem, name);
    else
        RELEASE_LOCK(sem, name);
}

}  // namespace

void Startd::shutdownShareLock(const char* who) { traceShutdownLock(shutdown_rw_lock_, who, 0); }

void Startd::shutdownLock(const char* who) { traceShutdownLock(shutdown_rw_lock_, who, 1); }

void Startd::shutdownUnLock(const char* who) { traceShutdownLock(shutdown_rw_lock_, who, 2); }

// A state without a counter gives 0. The lock is the one incrJobCount takes.
int Startd::jobCount(int state) {
    std::lock_guard<std::mutex> g(count_lock);
    switch (state) {
    case Status::STATE_PENDING: return totalJobsReceived;
    case Status::STATE_SUSPENDED: return totalJobsSuspended;
    case Status::STATE_COMPLETED: return totalJobsCompleted;
    case Status::STATE_REJECTED: return totalJobsRejected;
    case Status::STATE_REMOVED: return totalJobsRemoved;
    case Status::STATE_VACATED: return totalJobsVacated;
    default: return 0;
    }
}

const char* Startd::releaseText() { return VersionLine::ReleaseText; }
// ---- The local machine, its report and the region manager link ----

namespace {

// Energy readings kept between reports. A report can come from the context
// timer and from a transaction at once: the readings change under their own
// lock, taken before the machine lock.
std::mutex energy_readings_lock;
// A last_call of 0 means there has been no reading yet. node_dc_energy_orig is the last counter
// value in whole joules, against which the next difference is formed.
time_t last_call = 0;
long node_dc_energy_orig = 0;
double node_ac_energy_accu = 0.0;
}  // namespace

// Called by config() only at start-up; a reread goes through reconfigLocalMachine. The port and
// the local machine must be ready before init_regional_manager, which finds the region by the
// machine's name and builds the queue with the port.
int Startd::init_params() {
    if (int rc = QvNetProcess::init_params()) return rc;
    regmgr_timeout = QvConfigReader::getInt("REGION_MGR_TIMEOUT", 300);
    {
        const int wait = QvConfigReader::getInt("PENDING_TX_WAIT", DefaultPendingTxWait);
        // Zero and negative values fall back to the default as well as an unset keyword.
        pending_tx_wait = wait > 0 ? wait : DefaultPendingTxWait;
    }
    machine_factor = getMachineFactor();
    accting_bits = acctingBitsFromConfig();
    region_mgr_port = centralRoles().regmgr_stream_port;
    init_local_machine();
    initParamsWlm();
    init_regional_manager();
    return 0;
}

// Joins the bits of the ACCT words it knows, ignoring case; unknown words are skipped silently.
// "a_on" and "A_ENERGY" together give ACCTING_ON and ACCTING_ENERGY.
int Startd::acctingBitsFromConfig() {
    static const struct {
        const char* word;
        int bit;
    } words[] = {{"A_ON", Step::ACCTING_ON},
                 {"A_DETAIL", Step::ACCTING_DETAIL},
                 {"A_VALIDATE", Step::ACCTING_VALIDATE},
                 {"A_RES", Step::ACCTING_RES},
                 {"A_ENERGY", Step::ACCTING_ENERGY}};
    int bits = 0;
    for (const string& w : QvConfigReader::getList("ACCT"))
        for (const auto& known : words)
            if (strcasecmp(w.data(), known.word) == 0) bits |= known.bit;
    return bits;
}

// Builds a new run policy from the keywords alone, with no use counts. The caller installs it,
// links the old one as its previous, and has merge_runpolicy carry the running state over.
QvRunpolicy* Startd::runpolicyFromConfig() {
    auto* p = new QvRunpolicy;
    p->set_max_starters(QvConfigReader::getInt("MAX_STARTERS", 1));
    p->set_max_dstg_starters(QvConfigReader::getInt("DSTG_MAX_STARTERS", 0));
    int changes = 0;
    // Needs both maxima, so they are set above first.
    const int prestarted = correctPrestartedStarters(QvConfigReader::getInt("PRESTARTED_STARTERS", 0),
                                                     p->max_starters(), p->max_dstg_starters(), changes);
    p->set_prestarted_starters(prestarted);
    // Marks the value as changed only when it was corrected, so that the report carries the number
    // in use instead of the configured one.
    if (changes != 0) p->setChangeBit(QV_VarPreStartedStartersPerMachine);
    p->set_start_expr(QvConfigReader::getString("START", "T"));
    // Unset, the situation policy's expressions never fire.
    p->suspend_expr(QvConfigReader::getString("SUSPEND", "F"));
    p->continue_expr(QvConfigReader::getString("CONTINUE", "F"));
    p->vacate_expr(QvConfigReader::getString("VACATE", "F"));
    p->kill_expr(QvConfigReader::getString("KILL", "F"));
    // CLASS: class names, each optionally with its maximum jobs: "small(2)".
    for (const string& entry : QvConfigReader::getList("CLASS")) {
        std::string text(entry.data());
        int max = -1;
        auto open = text.find('(');
        if (open != std::string::npos) {
            // For "small(2)" the parenthesis is at 5: atoi reads "2)" as 2, and the resize leaves
            // "small". An entry without a parenthesis keeps -1.
            max = std::atoi(text.c_str() + open + 1);
            text.resize(open);
        }
        // An entry such as "(3)", with no name, is skipped. Of two entries with the same name the
        // first one counts.
        if (text.empty() || p->get_runclass(string(text.c_str())) != nullptr) continue;
        auto* c = new QvRunclass(text.c_str(), p);
        c->set_max_jobs(max);
        p->add_runclass(c);
    }
    return p;
}

// Sets up the object for this node at start-up: its settings, its group instance, its run policy
// and its first state. It does nothing if the machine is not a StartdMachine, and then
// StartdMachine::local() is not set from here.
void Startd::init_local_machine() {
    StartdMachine* m = dynamic_cast<StartdMachine*>(QvMachine::get_machine(HostResolver::localName().data()));
    if (m == nullptr) return;
    StartdMachine::setLocal(m);
    // This node speaks the current protocol: a step counts it among its
    // machines' versions before any starter has connected.
    m->setVersion(TransAction::CurrentVersion);
    Starters.setSlots(&machine_slots);
    StartdMachine::Settings& st = m->settings();
    st.kbd_device = QvConfigReader::getString("KBD_DEVICE");
    st.mouse_device = QvConfigReader::getString("MOUSE_DEVICE");
    st.custom_metric_command = QvConfigReader::getString("CUSTOM_METRIC_COMMAND");
    st.execute_dir = QvConfigReader::getString("EXECUTE_DIR");
    if (st.execute_dir.empty()) st.execute_dir = "/tmp";
    int poll = QvConfigReader::getInt("POLLING_FREQUENCY", 0);
    // The custom metric command may take one polling interval at most, or 300 seconds when none is
    // configured.
    st.custom_metric_timeout_ms = poll > 0 ? poll * 1000 : 300000;

    // The group instance: named by the group, the machine its member.
    QvMachineGroupInstance* have = m->get_machine_group_instance(__PRETTY_FUNCTION__);
    if (have != nullptr) {
        // Only the existence of the instance matters here, so the reference goes back at once.
        have->rel_ref(__PRETTY_FUNCTION__);
    } else {
        auto* gi = new QvMachineGroupInstance;
        // Keeps the new instance alive while it is handed to the machine and the group; the
        // matching release follows when both have been given it.
        gi->get_ref(__PRETTY_FUNCTION__);
        QvMachineGroup* g = m->get_machine_group();
        if (g == nullptr)
            dprintfx(D_ALWAYS, "This machine does not belong to any machine group.\n");
        // Without a group the instance takes the machine's own name.
        string name = g ? g->generateInstanceName() : m->name();
        gi->set_name(name);
        gi->addMember(m);
        struct utsname u {};
        // The level is the running kernel's release, or empty if uname fails.
        gi->set_level(string(::uname(&u) == 0 ? u.release : ""));
        // The reports read the instance under the machine lock.
        m->writeLock(__PRETTY_FUNCTION__);
        m->set_machine_group_instance(gi);
        m->unLock(__PRETTY_FUNCTION__);
        if (g) g->addInstance(gi);
        gi->rel_ref(__PRETTY_FUNCTION__);
    }

    m->noteMachineGroup();
    QvRunpolicy* p = runpolicyFromConfig();
    m->writeLock(__PRETTY_FUNCTION__);
    // The old policy hangs on the new one only until merge_runpolicy has moved its counts and
    // steps. There is none at the first start.
    if (QvRunpolicy* old = m->getCurrentRunpolicy()) p->previous(old);
    m->setCurrentRunpolicy(p);
    m->unLock(__PRETTY_FUNCTION__);
    merge_runpolicy();

    m->reset();
    m->initState();
    initSmtState(m);
    CalculateTime(ConfigTimeStamp, StartdMicroSecTime);
    m->writeLock(__PRETTY_FUNCTION__);
    // Marks the machine as changed before the first report. The bits stay until
    // SendContextOutboundTransaction has encoded a complete report.
    m->setChangeBits();
    m->refreshAdapterList(1);
    m->refreshMachine(true);
    m->unLock(__PRETTY_FUNCTION__);
}

// The state found at start-up is stored both as the original and as the current one. It stays
// SMT_NOT_SUPPORT if buildSmtOrigState sets nothing.
void Startd::initSmtState(StartdMachine* m) {
    int state = StartdLinuxPCoreManager::SMT_NOT_SUPPORT;
    m->buildSmtOrigState(&state);
    dprintfx(D_ALWAYS, "%s: Got the SMT original boot state = %s.\n", __PRETTY_FUNCTION__,
             StartdMachine::smtStateName(state));
    m->writeLock(__PRETTY_FUNCTION__);
    m->set_smt_original_state(state);
    m->set_smt_state(state);
    m->unLock(__PRETTY_FUNCTION__);
}

// Moves the live state of the previous run policy into the current one after a reread: starters in
// use, the steps of each class and drain flags. Classes found in both are merged and taken out of
// the old policy, so what remains there is no longer configured. Of those, only classes with
// running starters are carried on. All of it happens under one hold of the machine lock, so a
// report does not see a policy with its counts missing.
void Startd::merge_runpolicy() {
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return;
    m->writeLock(__PRETTY_FUNCTION__);
    QvRunpolicy* nw = m->getCurrentRunpolicy();
    QvRunpolicy* old = nw ? nw->previous() : nullptr;
    // Nothing to merge: a first start, or a merge that is already done.
    if (old == nullptr) {
        m->unLock(__PRETTY_FUNCTION__);
        return;
    }
    nw->set_starters_inuse(old->starters_inuse());
    nw->set_dstg_starters_inuse(old->dstg_starters_inuse());
    ContextList<QvRunclass>::cursor_t c = nullptr;
    for (QvRunclass* cls = nw->runclasses().next(c); cls != nullptr; cls = nw->runclasses().next(c)) {
        QvRunclass* o = old->get_runclass(cls->name());
        if (o == nullptr) continue;
        // A class the administrator has drained stays drained across a reread. The partial drain
        // below is not looked at then.
        if (o->flags() & QvRunclass::RunclassDrain) {
            cls->add_flags(QvRunclass::RunclassDrain);
        } else if (o->starters_inuse() > cls->max_jobs()) {
            // data_stage is limited by the data staging maximum, hence the other figure in its
            // message.
            if (strcasecmp(cls->name().data(), "data_stage") == 0)
                dprintfx(D_DAEMON,
                         "class \"%s\" is draining partially(class used starters %d, class max starters %d, machine "
                         "dstg max starters %d).\n",
                         cls->name().data(), o->starters_inuse(), cls->max_jobs(), nw->max_dstg_starters());
            else
                dprintfx(D_DAEMON,
                         "class \"%s\" is draining partially(class used starters %d, class max starters %d, machine "
                         "max starters %d).\n",
                         cls->name().data(), o->starters_inuse(), cls->max_jobs(), nw->max_starters());
            // More starters run than the new maximum allows, for example 3 with a maximum now of
            // 2. They keep running, and the flag marks the class.
            cls->add_flags(QvRunclass::RunclassDrainPartially);
        }
        cls->set_starters_inuse(o->starters_inuse());
        cls->append_steps(o->step_list());
        // Taking the class out leaves in the old policy just those that have no counterpart in the
        // new one.
        old->remove_runclass(o);
    }
    // Classes no longer configured stay while steps run in them.
    std::vector<QvRunclass*> left;
    c = nullptr;
    // The classes are collected first, because removing one while the cursor stands on it would
    // break the walk.
    for (QvRunclass* o = old->runclasses().next(c); o != nullptr; o = old->runclasses().next(c)) left.push_back(o);
    for (QvRunclass* o : left) {
        if (o->starters_inuse() <= 0) continue;
        // Holds the class between its removal from one policy and its insertion into the other,
        // when neither list may be keeping it.
        o->get_ref(__PRETTY_FUNCTION__);
        o->add_flags(QvRunclass::RunclassDefunct);
        // With a maximum of 0 the class takes no new steps, while it stays for those that still
        // run in it.
        o->set_max_jobs(0);
        old->remove_runclass(o);
        nw->add_runclass(o);
        o->rel_ref(__PRETTY_FUNCTION__);
    }
    old->runclasses().clearList();
    // Ends the link, so that a second call finds nothing to merge and the counts are not carried
    // over twice.
    nw->previous(nullptr);
    m->unLock(__PRETTY_FUNCTION__);
}

// Adds one to the total for a state; jobCount reads the totals under the same lock. States without
// a counter are ignored.
void Startd::incrJobCount(int state) {
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock %s\n", __PRETTY_FUNCTION__, "count_lock in Startd::incrJobCount");
    std::lock_guard<std::mutex> g(count_lock);
    switch (state) {
    case Status::STATE_PENDING: ++totalJobsReceived; break;
    case Status::STATE_SUSPENDED: ++totalJobsSuspended; break;
    case Status::STATE_COMPLETED: ++totalJobsCompleted; break;
    case Status::STATE_REJECTED: ++totalJobsRejected; break;
    case Status::STATE_REMOVED: ++totalJobsRemoved; break;
    case Status::STATE_VACATED: ++totalJobsVacated; break;
    default: break;
    }
}

// Multiplies a limit or a time by a machine factor and drops the fraction: 100 with 1.5 gives 150,
// and 3 with 0.5 gives 1. 0x7fffffff and negative values are returned as they are.
int Startd::limitsUnFactor(int value, float factor) {
    if (value == 0x7fffffff || value < 0) return value;
    const float product = static_cast<float>(value) * factor;
    // Compared as double, because a float cannot hold 2147483647 and would round it up to
    // 2147483648; a product of exactly that size would then pass the test and overflow the cast.
    if (static_cast<double>(product) > 2147483647.0) return 0x7fffffff;
    return static_cast<int>(product);
}

void Startd::cpuscaleTimeval(rusage64::timeval64* t) {
    if (t == nullptr) return;
    const float factor = theStartd != nullptr ? theStartd->machine_factor.load() : 1.0f;
    // One second is carried at most, and exactly 1,000,000 stays: every
    // reader adds the microseconds as they stand.
    t->tv_sec = limitsUnFactor(static_cast<int>(t->tv_sec), factor);
    t->tv_usec = limitsUnFactor(static_cast<int>(t->tv_usec), factor);
    if (t->tv_usec > 1000000) {
        t->tv_sec += 1;
        t->tv_usec -= 1000000;
    }
}

// Scales only the user and system times; the other counters of the structure stay.
void Startd::cpuscaleRusage(rusage64* r) {
    if (r == nullptr) return;
    cpuscaleTimeval(&r->ru_utime);
    cpuscaleTimeval(&r->ru_stime);
}

bool Startd::regionManagerKnown() { return regionalManagerMachine() != nullptr; }

string Startd::regionManagerName() {
    // Returns a copy made under the lock, since regmgrChange can replace the name from another
    // thread.
    std::lock_guard<std::mutex> g(regmgr_lock);
    return regional_manager_name;
}

// Sends to the region manager if there is one, otherwise to the resource manager, and overwrites
// whatever destination the transaction came with. The queue's result goes back to the caller;
// shutdown uses it to decide whether there is something to wait for.
int Startd::queueToManager(OutboundTransAction* t) {
    if (t == nullptr) return 0;
    if (regionManagerKnown()) {
        t->destination(QV_XactRegMgr);
        return queueRegionalManager(t);
    }
    t->destination(QV_XactResd);
    return queueResourceManager(t);
}

// Refreshes the local machine's measurements and queues a report of it. The order matters: the
// report is encoded as soon as the transaction is constructed, so whatever it should contain must
// be on the machine object by then.
void Startd::update_collector() {
    ++reports_made;
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return;
    m->memoryRealVirtual();
    m->evaluateConfig();

    bool windows_changed;
    StartdLockOrder::acquiring(StartdLockOrder::BAD_ADAPTERS);
    WRITE_LOCK(bad_adapters_lock, "bad adapters lock");
    // Read and cleared in one hold of the lock: a window that changes after this point sets the
    // flag again and is reported next time.
    windows_changed = _adapter_windows_changed;
    _adapter_windows_changed = false;
    RELEASE_LOCK(bad_adapters_lock, "bad adapters lock");
    StartdLockOrder::released(StartdLockOrder::BAD_ADAPTERS);
    if (windows_changed) {
        // Taken only after the bad adapters' lock has been released, so the two are never held
        // together here.
        m->writeLock(__PRETTY_FUNCTION__);
        m->setChangebit(QV_VarAdapterList);
        m->unLock(__PRETTY_FUNCTION__);
    }
    // Readings are also taken while the value is -1, before the coefficients have been settled.
    if (isEnergyAware != 0) updateEnergy(*m);

    // A reread may replace the run policy: it is read under the machine lock.
    m->writeLock(__PRETTY_FUNCTION__);
    if (QvRunpolicy* p = m->getCurrentRunpolicy())
        dprintfx(D_MACHINE,
                 "%s: max starters = %d, starters in use = %d, refreshMachine = %s, for machine %s just before "
                 "instantiating StartdInfoTransaction.\n",
                 __PRETTY_FUNCTION__, p->max_starters(), p->starters_inuse(), m->refreshMachine() ? "true" : "false",
                 m->name().data());
    m->unLock(__PRETTY_FUNCTION__);
    if (regionManagerKnown())
        queueRegionalManager(new SendContextOutboundTransaction(2));
    else
        queueResourceManager(new SendContextOutboundTransaction(1));
}

// Takes one reading of the energy counter, derives the power since the last one and stores the
// result on the machine. With 1000 J last time, 7000 J now and 60 seconds between, the difference
// is 6000 J and the power 100 W. The enabled value ends as 0 for an unusable reading, 1 for a good
// one and 2 for a good one with capping.
void Startd::updateEnergy(StartdMachine& m) {
    std::lock_guard<std::mutex> readings(energy_readings_lock);
    if (m.energy_aware_enabled() != 0) {
        m.update_supported_freqs(0);
        m.update_current_frequency(0);
    }
    time_t now = clock();
    unsigned long long e = static_cast<unsigned long long>(energyReader ? energyReader() : 0);
    dprintfx(D_FULLDEBUG, "update_collector: the DC energy is: %ld\n", static_cast<long>(e));
    // The counter is in microjoules; d is in joules, the unit of node_dc_energy_orig and of the
    // figures below.
    double d = static_cast<double>(e) / 1000000.0;
    dprintfx(D_FULLDEBUG, "update_collector: energy1_input: %ld, dc jolues: %f, last: %ld\n", static_cast<long>(e), d,
             node_dc_energy_orig);
    // Taken before this reading changes the enabled value, so a node that was marked 0 last time
    // does not count as capping in this round, even if the new reading is good.
    const bool capping = energyCappingOn(m);
    m.writeLock(__PRETTY_FUNCTION__);
    // The first reading has nothing to be compared with: it only shows whether the counter gives
    // anything and becomes the base for the next one.
    if (last_call == 0) {
        if (d >= 1e-7) {
            m.set_energy_aware_enabled(1);
        } else {
            m.set_energy_aware_enabled(0);
            dprintfx(D_ALWAYS, "ERROR: The energy function is disabled due to can't get energy consumption.\n");
        }
        if (capping) {
            m.set_ac_energy(0);
            m.set_dc_energy(0);
            m.set_energy_aware_enabled(2);
        }
    } else {
        double diff = d - static_cast<double>(node_dc_energy_orig);
        int elapsed = static_cast<int>(now - last_call);
        dprintfx(D_FULLDEBUG, "update_collector: now %d, last %d\n", static_cast<int>(now), static_cast<int>(last_call));
        double ac = 0.0;
        bool rejected = false;
        // Within 5 seconds of the last reading no power is worked out, and the energy values on
        // the machine stay. This can happen when a forced report follows a regular one.
        if (elapsed > 5) {
            double power = diff / elapsed;
            // A counter that did not move or went back gives a power near or below zero, and a
            // wild value exceeds maxNodePower. Either way the reading is refused and the
            // accumulated AC energy starts again from 0.
            if (power < 1e-7 || power > maxNodePower) {
                rejected = true;
                node_ac_energy_accu = 0;
                m.set_energy_aware_enabled(0);
                dprintfx(D_ALWAYS, "ERROR: The energy consumption of the node is incorrect(%f, %f, %d).\n", diff, power,
                         elapsed);
            } else {
                if (capping) {
                    double acp = dc2ac(power);
                    // AC energy is not measured but worked out: the DC power is converted and
                    // multiplied by the seconds.
                    ac = elapsed * acp;
                    dprintfx(D_FULLDEBUG,
                             "dc2ac: %d seconds: AC diff power: %fw, AC diff eng: %fJ, DC diff power: %fw, DC diff eng: "
                             "%fJ\n",
                             elapsed, acp, ac, power, diff);
                }
                m.set_energy_aware_enabled(1);
                if (capping) {
                    m.set_dc_energy(diff);
                    m.set_ac_energy(ac);
                    m.set_energy_aware_enabled(2);
                }
            }
        }
        dprintfx(D_DAEMON, "%s: capping %d,%d: AC ACCU: %f, last DC: %ld, AC: %f, DC: %f\n", __PRETTY_FUNCTION__,
                 capping ? 1 : 0, m.energy_aware_enabled(), node_ac_energy_accu, node_dc_energy_orig, ac, diff);
        if (!rejected) node_ac_energy_accu += ac;
    }
    m.unLock(__PRETTY_FUNCTION__);
    // Updated even after a refused or too early reading, so the next difference is formed from the
    // latest counter value and one bad jump does not spoil the following readings.
    last_call = now;
    node_dc_energy_orig = static_cast<long>(d);
}

bool Startd::energyCappingOn(StartdMachine& m) {
    return energyCappingOn(isEnergyAware.load(), m.energy_aware_enabled(), energyCappingThreshold, energyCappingLog) != 0;
}

// Makes the next updateEnergy behave as the first one.
void Startd::resetEnergyReadings() {
    last_call = 0;
    node_dc_energy_orig = 0;
    node_ac_energy_accu = 0.0;
}

// Gives 0 if the variable is unset or empty, the file cannot be opened or does not begin with a
// number. A first reading of 0 makes updateEnergy mark the node's energy function as disabled.
long long Startd::readFvtEnergy() {
    // The node's DC energy counter in microjoules, as the FVT file holds it.
    const char* path = std::getenv("QV_ENERGY_FVT_FILE");
    if (path == nullptr || *path == '\0') return 0;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    long long v = 0;
    if (std::fscanf(f, "%lld", &v) != 1) v = 0;
    std::fclose(f);
    return v;
}

// Empty when there is no local machine yet; the callers then do without a region manager.
string Startd::myRegion() {
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return string("");
    return configuredRegion(m->name().data());
}

// Finds the region manager of this node's region from the configuration and points the queue and
// the heartbeat map at it. It runs at start-up and after every reread. Without a region nothing is
// changed; without a manager in the region, or with one whose machine is not known, the region is
// reported and ignored.
void Startd::init_regional_manager() {
    string old = regionManagerName();
    string region = myRegion();
    QvCluster* cl = QvConfig::this_cluster;
    QvRegion* r = (cl && !region.empty()) ? cl->getRegion(region) : nullptr;
    if (r == nullptr) return;
    Vector<string> list(0, 5);
    r->get_region_mgr_list(list);
    r->rel_ref(__PRETTY_FUNCTION__);
    // Only the first manager in the region's list is used here; a later change arrives through
    // regmgrChange.
    string name = list.size() > 0 ? list[0] : string("");
    {
        std::lock_guard<std::mutex> g(regmgr_lock);
        regional_manager_name = name;
    }
    if (name.empty()) {
        dprintfx(D_ALWAYS | D_CATALOG, 28, 44,
                 "%1$s: 2512-644 No region manager was defined for region %2$s. The region is ignored.\n", myName(),
                 region.data());
        return;
    }
    dprintfx(D_ALWAYS, "region manager will run on %s\n", name.data());
    Machine* rm = Machine::find_machine(name.data(), 1);
    if (rm == nullptr) {
        delete hb;
        hb = nullptr;
        hbTimer.setMap(nullptr);
        dprintfx(D_ALWAYS, "Error: cannot find machine %s, Ignored!\n", name.data());
        dprintfx(D_ALWAYS | D_CATALOG, 30, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 myName());
        return;
    }
    // Raises the recorded version to at least 238 but never lowers one that is already higher.
    if (rm->getVersion() < 238) rm->setVersion(238);
    // The queue is replaced only if the manager's name has changed or there is no queue yet, so a
    // reread that changes nothing keeps the transactions that are waiting.
    if (!(old == name) || regionalManagerMachine() == nullptr) resetRegionalManagerQueues(rm);
    rm->rel_ref(nullptr);
    delete hb;
    // A fresh map is made on each pass, in place of the heartbeat state collected before the
    // reread.
    hb = new QvAdapterHeartbeat;
    hbTimer.setMap(hb);
}

void Startd::resetRegionalManagerQueues(Machine* m) {
    setRegionalManagerQueue(new RegionalManagerQueue("regmgr", region_mgr_port, AfInet, MachineQueue::QV_TOL), m);
}

// Follows a notice that names the region manager. For a new name it tells the old manager to stop
// monitoring, records the name, updates the region and moves the queue. For the same name it only
// builds a new queue to it.
void Startd::regmgrChange(string name) {
    string current = regionManagerName();
    dprintfx(D_DAEMON, "%s: old region manager is %s, new region manager is %s\n", __PRETTY_FUNCTION__,
             current.data(), name.data());
    if (!(name == current)) {
        dprintfx(D_DAEMON, "%s: the old region manager will be notified.\n", __PRETTY_FUNCTION__);
        if (!current.empty())
            notifyOldRegionManager(current);
        else
            dprintfx(D_FULLDEBUG,
                     "%s: No previous region manager found; therefore, do not need to stop previous region manager "
                     "from monitoring. \n",
                     __PRETTY_FUNCTION__);
        {
            std::lock_guard<std::mutex> g(regmgr_lock);
            regional_manager_name = name;
        }
        Machine* rm = Machine::find_machine(name.data(), 1);
        if (rm == nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 30, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                     myName());
            return;
        }
        string region = myRegion();
        QvCluster* cl = QvConfig::this_cluster;
        if (QvRegion* r = (cl && !region.empty()) ? cl->getRegion(region) : nullptr) {
            r->set_activeRegMgr(name);
            r->rel_ref(__PRETTY_FUNCTION__);
        }
        if (rm->getVersion() < 238) rm->setVersion(238);
        resetRegionalManagerQueues(rm);
        rm->rel_ref(nullptr);
        return;
    }
    // The name is the same, but the notice may mean that the manager was restarted, so the queue
    // to it is replaced.
    if (Machine* rm = regionalManagerMachine()) resetRegionalManagerQueues(rm);
}

// Reports a region manager from which nothing was heard for longer than the limit. With a limit of
// 300, a silence of 300 seconds is still accepted and 301 is reported. The report is queued
// through this node's own machine object.
void Startd::regmgrRecovery(string host, int seconds) {
    if (seconds <= regmgr_timeout) return;
    dprintfx(D_ALWAYS, "regmgrRecovery: Region Manager \"%s\" timed out after %d seconds.\n", host.data(), seconds);
    Machine* me = Machine::get_machine(HostResolver::localName().data());
    if (me != nullptr)
        me->queueStreamMaster(new RegMgrtimeoutOutboundTransaction(host));
    else
        dprintfx(D_ALWAYS, "regmgrRecovery: Unable to queue RegMgrTimeout to %s.\n", HostResolver::localName().data());
}

void Startd::cmChange(string host) {
    // The framework moves the central manager's queues; the name is ours.
    QvNetProcess::cmChange(host);
    std::lock_guard<std::mutex> g(regmgr_lock);
    central_manager_name = host;
}

// Points the resource manager queue at a new host, with the port from the configured roles. An
// empty name is ignored, so the present queue stays.
void Startd::resdChange(const string& host) {
    if (host.empty()) return;
    int port = centralRoles().resd_stream_port;
    Machine* m = Machine::get_machine(host.data());
    if (m == nullptr) return;
    setResourceManagerQueue(new MachineStreamQueue("resd", port, AfInet, MachineQueue::QV_TOL), m);
}

// Looks up the address of each machine in the local machine's group, on its own thread because
// lookups can be slow. The group's reference keeps it alive if a reread takes place meanwhile.
void Startd::hostnameResolutionThread() {
    dprintfx(D_COMMAND, "%s: Entered\n", __PRETTY_FUNCTION__);
    StartdMachine* local = StartdMachine::local();
    QvMachineGroup* g = local ? local->get_machine_group() : nullptr;
    if (g != nullptr) {
        g->get_ref(__PRETTY_FUNCTION__);
        AllMachinesFunctor names;
        // The names are copied first and resolved afterwards, so no walk over the group's members
        // is open during the lookups.
        g->traverseMemberMachineNames(names);
        for (int i = 0; i < names.names.size(); ++i) {
            Machine* m = Machine::find_machine(names.names[i].data(), 1);
            if (m == nullptr) continue;
            dprintfx(D_COMMAND, "%s: resolving %s\n", __PRETTY_FUNCTION__, m->name().data());
            sockaddr_storage addr{};
            socklen_t len = 0;
            HostResolver::addressOf(m->name().data(), AF_UNSPEC, addr, len);
            m->rel_ref(nullptr);
        }
        g->rel_ref(__PRETTY_FUNCTION__);
    }
    dprintfx(D_COMMAND, "%s: Exiting\n", __PRETTY_FUNCTION__);
}

void Startd::notifyOldRegionManager(const string& old) {
    // The 201 rides a queue of its own: pointing the region manager queue at
    // the new host would drop what the old queue still holds.
    Machine* m = Machine::find_machine(old.data(), 1);
    if (m == nullptr) return;
    auto* q = new MachineStreamQueue("regmgr", region_mgr_port, AfInet, MachineQueue::QV_TOL);
    // The transaction is on the queue before the thread exists, so drain finds it there.
    q->enQueue(new RemoveStartdMonitoringOutboundTransaction(old), m);
    m->rel_ref(nullptr);
    // ~Startd joins the thread under the same lock, after which the list is emptied. The lock
    // keeps additions from other threads apart.
    std::lock_guard<std::mutex> g(notify_threads_lock);
    notify_threads.emplace_back([q] {
        // drain may take as long as the old manager needs to answer or fail; the queue's last
        // reference goes only after that.
        q->drain();
        q->rel_ref(nullptr);
    });
}

// The part of init_local_machine that a reread repeats: policy, time stamp, change bits and region
// manager. The machine's state is not reset, because steps may be running.
void Startd::reconfigLocalMachine() {
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return;
    m->noteMachineGroup();
    QvRunpolicy* p = runpolicyFromConfig();
    m->writeLock(__PRETTY_FUNCTION__);
    if (QvRunpolicy* old = m->getCurrentRunpolicy()) p->previous(old);
    m->setCurrentRunpolicy(p);
    m->unLock(__PRETTY_FUNCTION__);
    merge_runpolicy();
    CalculateTime(ConfigTimeStamp, StartdMicroSecTime);
    m->writeLock(__PRETTY_FUNCTION__);
    m->setChangeBits();
    // init_regional_manager follows without the machine lock, as it looks up the machine, the
    // region and the queue on its own.
    m->unLock(__PRETTY_FUNCTION__);
    init_regional_manager();
}

// ---- the execute directory

// The steps an earlier startd left are rebuilt with the execute directory:
// their saved network tables need the adapters' kinds and windows and the
// loader to be known by then.
void Startd::setupAdaptersAndLoader() {
    // Adapter addresses the stanzas leave out come from the system.
    if (StartdMachine* local = StartdMachine::local()) {
        // A failure to read the system's adapters is only logged; the switch evaluation goes on
        // with the adapters the configuration gave.
        if (QvAdapterConfig::buildLocalAdapters(local, QvConfig::this_cluster != nullptr
                                                           ? QvConfig::this_cluster->internalDaemonSocketFamily()
                                                           : AfInet) < 0)
            dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
        local->evaluateSwitch();
    }
    delete startd_ntbl;
    // Without a loader the pointer stays null and ktb_api_version keeps its earlier value, which
    // the log line then shows.
    startd_ntbl = KTB::create();
    if (startd_ntbl) ktb_api_version = startd_ntbl->getCommandVersion();
    dprintfx(D_ALWAYS, "%s: KTB API version is set to %d\n", __PRETTY_FUNCTION__, ktb_api_version);
}

// Gives the execute directory's code its settings and callbacks and then lets it go through the
// directory, which calls back here for the steps it finds. The callbacks and pointers must be set
// before cleanup_execute_dir, and they refer to this object, so it has to outlive them.
void Startd::setupExecuteDir() {
    execute_directory = QvConfigReader::getString("EXECUTE_DIR");
    execute_dir.starter_log = QvConfigReader::getString("STARTER_LOG");
    execute_dir.starterPrinter = starterPrinter;
    execute_dir.verification_needed = &verification_needed;
    execute_dir.reconstruct_terminated_step = [this](const char* path, int hic, const char* host) {
        return reconstruct_terminated_step(path, hic, host);
    };
    execute_dir.reconstruct_step = [this](const char* name) {
        std::string path = std::string(execute_directory.data()) + "/" + name;
        Starters.reconstruct_step(path.data());
    };
    // Nothing is rebuilt, and setExecuteDir is not called, which also makes check_terminated_dir
    // return at once.
    if (execute_directory.empty()) {
        dprintfx(D_ALWAYS, "No execute directory is configured: steps left by an earlier startd are not rebuilt.\n");
        return;
    }
    execute_dir.setExecuteDir(execute_directory);
    execute_dir.cleanup_execute_dir();
    // What was rebuilt, with the starter of each step.
    if (Starters.table_size() > 0) Starters.display_table();
}

void Startd::check_terminated_dir(int minutes) {
    // Not before the execute directory is known.
    if (execute_dir.execute_dir.empty()) return;
    execute_dir.check_terminated_dir(minutes);
}

// Rebuilds one step from the terminated directory and continues where the earlier startd stopped.
// Returns 1 if the step could be read and 0 if not, in which case its files are deleted. A step
// that is read but had not terminated goes to failedRecovery. The HIC lock is held throughout, and
// the local reference keeps the step alive until the end.
int Startd::reconstruct_terminated_step(const char* path, int hic, const char* schedd_host) {
    static const char* fn = "int Startd::reconstruct_terminated_step(const char*, int, const char*)";
    StartdStep* s = StarterTable::makeStep(StartdStep::STEP_FLAG_FROM_TERMINATED_DIR);
    // The step's own job holds it until the rebuild names the job.
    if (s->job() == nullptr) (new Job)->addStep(s);
    WRITE_LOCK(Starters.getHicLock(), "Lock for HIC");
    const int rebuilt = s->reconstruct(path, execute_dir.terminated_dir.data());
    if (schedd_host != nullptr && s->job() != nullptr) {
        s->job()->scheddHost(string(schedd_host));
        // The flag records that the schedd's host differs from the one in the step's files.
        s->addFlag(StartdStep::STEP_FLAG_SCHEDD_CHANGED);
        dprintfx(D_DAEMON, "%s: Schedd host of job %s is changed to %s.\n", fn, s->job()->id().data(), schedd_host);
    }
    StartdStep::getRef(s, fn, __LINE__);
    int result = 1;
    if (!rebuilt) {
        execute_dir.delete_status_files(s->id());
        result = 0;
    } else if (s->isTerminated()) {
        // A terminated step has no starter any more, so no pid from the files may be taken for a
        // live process.
        s->pid(0);
        s->HStatusLock(fn);
        int recollecting = 0;
        if (hic) {
            // For HIC the status below this step starts over: it is reset and entered in the HIC
            // table to be collected again.
            s->hstate(Status::STATE_UNINITIALIZED);
            Starters.addHicEntry(s);
            s->addFlag(StartdStep::STEP_FLAG_HIC_RECONSTRUCT);
        } else {
            dprintfx(D_DAEMON, "%s: Recontruct request is not from HIC .\n", fn);
            recollecting = s->reCollectHierStatus();
        }
        s->HStatusUnLock(fn);
        // processStatus runs now unless statuses are being collected from the children again; in
        // that case it is left out here.
        if (hic || recollecting == 0) {
            dprintfx(D_DAEMON, "%s: Recontruct request is from HIC or recollection is not required .\n", fn);
            s->statusLock(fn);
            s->processStatus();
            s->statusUnLock(fn);
        }
    } else {
        s->failedRecovery();
    }
    RELEASE_LOCK(Starters.getHicLock(), "Lock for HIC");
    StartdStep::relRef(s, fn, __LINE__);
    return result;
}

// Starts a thread that terminates the step with this id. Returns the thread start's result, below
// 0 on failure.
int Startd::startRemoveJob(const string& step_id) {
    {
        std::lock_guard<std::mutex> g(remove_jobs_lock_);
        // Counted before the thread starts; if the thread counted itself, waitForRemoveJobs could
        // see 0 and let the destructor go on while the thread was still beginning.
        ++remove_jobs_running_;
    }
    // The thread outlives the caller's string, so it gets its own copy and deletes it. Only if the
    // thread never starts is the copy deleted here.
    auto* copy = new string(step_id);
    int rc = Thread::start(Thread::default_attrs, &Startd::removeJob, this, copy, Thread::UNCONTROLLED_THREAD,
                           "Startd::removeJob");
    if (rc < 0) {
        delete copy;
        std::lock_guard<std::mutex> g(remove_jobs_lock_);
        --remove_jobs_running_;
    }
    return rc;
}

void Startd::waitForRemoveJobs() {
    // Returns at once when no removal is running. The predicate is checked under the lock, so a
    // removal that ends just before the wait is not missed.
    std::unique_lock<std::mutex> g(remove_jobs_lock_);
    remove_jobs_cv_.wait(g, [this] { return remove_jobs_running_ == 0; });
}

// The thread body for startRemoveJob: daemon is the Startd and step_id a string that this function
// owns.
void Startd::removeJob(void* daemon, void* step_id) {
    auto* d = static_cast<Startd*>(daemon);
    auto* id = static_cast<string*>(step_id);
    d->Starters.terminate_job(0, *id, nullptr);
    delete id;
    // Notified under the lock: the destructor cannot pass its wait, and
    // free the lock, before this thread is done with both.
    std::lock_guard<std::mutex> g(d->remove_jobs_lock_);
    --d->remove_jobs_running_;
    d->remove_jobs_cv_.notify_all();
}

// Takes over one reference to the step from whoever started it and gives it back as the last act.
void Startd::preemptStep(void* step) {
    static const char* fn = "static void Startd::preemptStep(void*)";
    auto* s = static_cast<StartdStep*>(step);
    s->lock(fn, __LINE__);
    s->preempt();
    s->unlock(fn, __LINE__);
    // The accounting event is recorded after the step's lock has been released, while the
    // reference still keeps the step.
    if (theStartd != nullptr) theStartd->Starters.recordAcctingEvent(s, "preempt_start");
    StartdStep::relRef(s, fn, __LINE__);
}
