// The master's parameter step: refused environments, the configuration,
// the keywords without which it cannot work, its timers' periods, the RAS log
// of a node with a central role, ".qvrc" and the 169 announcement.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/MachineRegions.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigSource.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RASModule.h"
#include "master/Master.h"
#include "master/SendCMDaemonsRunsHereOutboundTransaction.h"
#include "util/AccessX.h"
#include "util/HolvikErrorLog.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

// Loads the master's configuration, checks the settings it depends on and derives its timer
// periods. init_params does this at start-up and again when reconfigCmd calls it, after that has
// raised reconfig_count and given up a read hold on the configuration lock. restartInterval and
// roleTiming turn configured numbers into periods: 12 restarts per hour give 3600000 / 12 = 300000
// milliseconds, while zero or less gives the fixed 32767. Near its end init_params runs the user's
// .qvrc through run_quarvrc and runUserRc, then sendDaemonsRunHere queues a transaction if neither
// startd nor schedd runs here.
int Master::restartInterval(int restarts_per_hour) {
    if (restarts_per_hour <= 0) return 32767;
    return 3600000 / restarts_per_hour;
}

// The two keyword names only go into the warnings. The heartbeat is settled first because both
// timeout branches multiply by it: 300 and 6 give 300 and 1800, 0 and 4 give 300 and 1200, 60 and
// 0 give 60 and 360.
Master::RoleTiming Master::roleTiming(int interval, int retries, const char* heartbeat_keyword,
                                      const char* timeout_keyword) {
    RoleTiming t{interval, 0};
    if (t.heartbeat < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", heartbeat_keyword);
        dprintfx(D_ALWAYS, "%8s Value (%d) is invalid. Default value (%d) will be used.\n\n", " ", interval, 300);
        t.heartbeat = 300;
    }
    if (retries < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", timeout_keyword, retries);
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", t.heartbeat * 6);
        t.timeout = t.heartbeat * 6;
    } else {
        t.timeout = retries * t.heartbeat;
    }
    return t;
}

// Returns 0 without running anything when no user is configured, or when the user has no passwd
// entry or home directory. The strings in pw point into buf, so they are valid only while buf is
// in scope.
int Master::run_quarvrc() {
    const MasterConfigData master = QvConfigReader::masterConfig();
    const char* user = master.user_id.data();
    if (*user == '\0') return 0;
    struct passwd pw, *res = nullptr;
    char buf[16384];
    if (getpwnam_r(user, &pw, buf, sizeof buf, &res) != 0 || res == nullptr || res->pw_dir == nullptr) return 0;
    return runUserRc(std::string(res->pw_dir) + "/.qvrc", user, res->pw_uid, res->pw_gid);
}

// Returns 0 when nothing was run, -1 when fork failed, otherwise the status as waitpid stored it,
// not the plain exit code: a script that exits with 1 gives 256, and the child's own 127 gives
// 32512. The caller is blocked until the script ends.
int Master::runUserRc(const std::string& path, const char* user, uid_t uid, gid_t gid) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link fails the S_ISREG test below and is not
    // run. A missing file returns without a message. Mode 0644 passes the write-bit test, 0664
    // does not.
    if (lstat(path.c_str(), &st) != 0) return 0;
    // Run only a file its user (or root) owns and nobody else may change.
    if (!S_ISREG(st.st_mode) || (st.st_uid != uid && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        dprintfx(D_ALWAYS, "%s is not owned by %s or root, or may be written by others; it is not run.\n",
                 path.c_str(), user);
        return 0;
    }
    // The user's own groups, not root's (looked up before the fork).
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    // n goes in as the capacity and comes back as the number of groups. For a user in 100 groups
    // the first call fails and sets n to 100, and the second fits after the resize. If that fails
    // too, only the primary group is kept.
    if (getgrouplist(user, gid, groups.data(), &n) < 0) {
        groups.resize(n > 0 ? n : 1);
        if (n <= 0 || getgrouplist(user, gid, groups.data(), &n) < 0) {
            groups.assign(1, gid);
            n = 1;
        }
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Any failure ends the child before the script starts. _exit is used so that the
        // child does not run the parent's exit handlers or flush its copied stdio buffers.
        if (setgroups(static_cast<size_t>(n), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(127);
        // The shell reads the file as its script argument, so the file needs no execute
        // permission.
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(path.c_str()), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Returns 1 only when the configuration cannot be read and none has been counted yet; the other
// way back to the caller returns 0, even after a refusal. A caller therefore cannot tell from 0
// that every check passed.
int Master::init_params() {
    const char* release = VersionLine::ReleaseText;
    // Logs the reason and calls sigShutdown, but does not itself leave init_params. This is why
    // the checks of MASTER and MASTER_LOG keep the use of the value in an else branch.
    auto refuse = [this](const char* line) {
        dprintfx(D_ALWAYS, "%s", line);
        sigShutdown();
    };
    if (!FullVersion) {
        const char* mt = std::getenv("MALLOCTYPE");
        const char* qmt = std::getenv("QV_MALLOCTYPE");
        // An equal QV_MALLOCTYPE lifts the refusal: with MALLOCTYPE=debug, QV_MALLOCTYPE=debug
        // passes, while an unset or different value is refused. An empty MALLOCTYPE counts as
        // unset.
        if (mt && *mt && !(qmt && std::strcmp(mt, qmt) == 0)) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
            refuse("Quarvel daemons cannot be run with environment variable MALLOCTYPE set. Quarvel has NOT been "
                   "started.\n");
        }
        const char* ldr = std::getenv("LDR_CNTRL");
        if (ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            refuse("Quarvel daemons cannot be run with large pages enabled.\n You must disable large pages in your "
                   "environment before starting Quarvel.  Quarvel has NOT been started.\n");
        }
    }
    if (const char* reuse = std::getenv("QV_ENABLE_TCP_REUSE"); reuse && strcasecmp(reuse, "yes") == 0)
        tcp_reuse_env_var_set = true;
    // reconfigCmd raises reconfig_count before it calls here, so a reconfiguration keeps the
    // printer already in place.
    if (reconfig_count == 0 && !Master_Recycle) {
        Printer* p = new Printer(new PrinterToStderr, 0x80000000ULL | D_ALWAYS);
        Printer::setDefPrinter(p);
    }

    // The configuration, then (inside the frame's step) the start-up checks.
    if (QvConfig::global_config_count.load() == 0) QvConfig::configurator_startup = true;
    // With a database source the configuration service serves the raw
    // buffers of the configuration in use.
    QvConfigSource::setKeepRawBuffers(true);
    // The object is created and referenced once; later passes read into the same one.
    if (config_object_ == nullptr) {
        config_object_ = new QvConfig;
        config_object_->get_ref(nullptr);
    }
    QvConfig* cfg = config_object_;
    {
        // The write lock covers just the read and is released before QvNetProcess::init_params
        // runs. A thread that already holds this lock must give it up first, as reconfigCmd does.
        CONFIG_WRITE_LOCK(QvConfigReadLock::processLock());
        int read = QvConfigReader::read(*cfg);
        CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
        // With a configuration already counted, a failed read does not end the step; the code goes
        // on to the checks below.
        if (!read && QvConfig::global_config_count.load() == 0) {
            QvConfig::configurator_startup = false;
            dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
            for (const auto& item : QvConfigReader::diagnostics()) dprintfx(D_ALWAYS, "%s\n", item.text.c_str());
            return 1;
        }
    }
    int frame = QvNetProcess::init_params();
    // Which region this node is in decides whether it runs the region manager.
    applyConfiguredRegions();
    QvConfig::configurator_startup = false;
    if (frame != 0) {
        dprintfx(D_ALWAYS, "Quarvel will be terminated.\n");
        sigShutdown();
    }

    // Security methods this build does not support.
    string method = QvConfigReader::getString("SEC_ENABLEMENT");
    // Either keyword is enough to refuse: the DCE_ENABLEMENT flag, or the method name in any
    // letter case.
    if (QvConfigReader::getBool("DCE_ENABLEMENT", false) || strcasecmp(method.data(), "DCE") == 0) {
        dprintfx(D_CATALOG | D_ALWAYS, 1, 78, "%1$s: 2512-047 Version %2$s of Quarvel for Linux does not support %3$s security.\n",
                 myName(), release, "DCE");
        refuse("Quarvel will be terminated.\n");
    }
    if (strcasecmp(method.data(), "VKSEC") == 0) {
        dprintfx(D_CATALOG | D_ALWAYS, 1, 78, "%1$s: 2512-047 Version %2$s of Quarvel for Linux does not support %3$s security.\n",
                 myName(), release, "VKSEC");
        refuse("Quarvel will be terminated.\n");
    }
    const MasterConfigData master = QvConfigReader::masterConfig();
    {
        struct passwd pw, *res = nullptr;
        char buf[16384];
        const char* user = master.user_id.data();
        // getpwnam_r returns 0 with a null res when the name simply does not exist, so both
        // results have to be tested.
        if (getpwnam_r(user, &pw, buf, sizeof buf, &res) != 0 || res == nullptr) {
            dprintfx(D_CATALOG | D_ALWAYS, 1, 153,
                     "%1$s: 2512-712 Quarvel daemons cannot be run while QuarvUserid \"%2$s\" is not in /etc/passwd file.\n",
                     myName(), user);
            refuse("Quarvel will be terminated.\n");
        }
    }
    MasterExec = QvConfigReader::getString("MASTER");
    if (MasterExec.empty()) {
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        refuse("Quarvel will be terminated\n");
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n", MasterExec.data());
        int rc = qv_accessx(MasterExec.data(), X_OK, 0);
        if (rc != 0) {
            // errno is saved at once because the logging calls that follow may change it before it
            // is printed.
            int e = errno;
            HolvikErrorLog(HOLVIK_CONFIG_ERROR, "MASTER=%s: cannot execute. Exiting", MasterExec.data());
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", MasterExec.data(), rc, e);
            refuse("Quarvel will be terminated\n");
        }
    }
    MasterLog = QvConfigReader::getString("MASTER_LOG");
    if (MasterLog.empty()) {
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        refuse("Quarvel will be terminated\n");
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", MasterLog.data());
    }
    Machine_Authenticate = QvConfigReader::getBool("MACHINE_AUTHENTICATE", false) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
    bool listed = false;
    for (const string& m : QvConfigReader::stanzaNames(STANZA_MACHINE)) {
        if (Machine::nameCompare(m.data(), HostResolver::localName().data()) == 0) {
            dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", m.data());
            listed = true;
            break;
        }
    }
    // An unlisted host is refused only when MACHINE_AUTHENTICATE is on; otherwise it goes on.
    if (!listed && Machine_Authenticate) {
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "This machine is not in machine list. Exiting");
        refuse("Quarvel cannot continue; this host not in machine list\n");
    }
    std::vector<string> admins = administrators();
    if (admins.empty()) {
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "QUARV_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "QUARV_ADMIN not specified in config file\n");
        refuse("Quarvel will be terminated\n");
    }
    for (const string& a : admins) dprintfx(D_FULLDEBUG, "%s is a Quarvel administrator \n", a.data());
    QuarvBin = QvConfigReader::getString("BIN");
    if (QuarvBin.empty())
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - QuarvBin = %s\n", QuarvBin.data());
    // Bits left from an earlier pass are cleared here, before the roles are set up. reconfigCmd
    // must therefore test them before it calls init_params.
    MachineType = 0;
    cmr_init();
    PublishObituaries = QvConfigReader::getBool("PUBLISH_OBITUARIES", true) ? 1 : 0;
    Lines = QvConfigReader::getInt("OBITUARY_LOG_LENGTH", 25);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", Lines);
    RestartsPerHour = QvConfigReader::getInt("RESTARTS_PER_HOUR", 12);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", RestartsPerHour);
    // Brings the value into 0 to 120 before the interval is computed: 500 becomes 120 and gives
    // 30000 milliseconds, -5 becomes 0 and gives 32767.
    if (RestartsPerHour > 120) {
        RestartsPerHour = 120;
        dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", 120);
    } else if (RestartsPerHour < 0) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for RESTARTS_PER_HOUR (%d) is invalid; 0 will be used.\n",
                 RestartsPerHour);
        RestartsPerHour = 0;
    }
    RestartInterval = restartInterval(RestartsPerHour);
    theRestartTimer.update_interval(RestartInterval);
    if (int v = QvConfigReader::getInt("JOB_LIMIT_POLICY", 1); v < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", v);
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (int v = QvConfigReader::getInt("JOB_ACCT_Q_POLICY", 1); v < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", v);
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    // These two numbers feed all three roles, which so get equal heartbeats and timeouts. A value
    // below 1 is warned about once per role, under that role's keyword names.
    const int interval = QvConfigReader::getInt("FAILOVER_HEARTBEAT_INTERVAL", 300);
    const int retries = QvConfigReader::getInt("FAILOVER_HEARTBEAT_RETRIES", 6);
    RoleTiming cm = roleTiming(interval, retries, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT");
    CM_heartbeat = cm.heartbeat;
    CM_timeout = cm.timeout;
    cmrInterval = CM_heartbeat;
    // The timer may not exist yet. It takes milliseconds while CM_heartbeat stays in seconds, so
    // 300 becomes 300000; the other two roles follow the same pattern.
    if (cm_timer) cm_timer->update_interval(CM_heartbeat * 1000);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_heartbeat = %d\n", CM_heartbeat);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_timeout = %d\n", CM_timeout);
    resdr_init();
    RoleTiming rd = roleTiming(interval, retries, "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT");
    RESD_heartbeat = rd.heartbeat;
    RESD_timeout = rd.timeout;
    resdrInterval = RESD_heartbeat;
    if (resd_timer) resd_timer->update_interval(RESD_heartbeat * 1000);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RESD_heartbeat = %d\n", RESD_heartbeat);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RESD_timeout = %d\n", RESD_timeout);
    regmgrr_init();
    RoleTiming rg = roleTiming(interval, retries, "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES");
    RegMgr_heartbeat = rg.heartbeat;
    RegMgr_timeout = rg.timeout;
    regmgrrInterval = RegMgr_heartbeat;
    if (regmgr_timer) regmgr_timer->update_interval(RegMgr_heartbeat * 1000);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - REGMGR_heartbeat = %d\n", RegMgr_heartbeat);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - REGMGR_timeout = %d\n", RegMgr_timeout);

    // The states are tested after the three role init calls above. RAS_DIR takes precedence and
    // LOG is the fallback: with only LOG=/var/log set, the path is /var/log/MASTER.RAS.
    if (CM_state || RESD_state || RegMgr_state) {
        string dir = QvConfigReader::getString("RAS_DIR");
        if (dir.empty()) dir = QvConfigReader::getString("LOG");
        string path = dir + "/MASTER.RAS";
        auto ras = std::make_shared<RASModule>(path.data(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
        ras->processTraceFlags(QvConfigReader::getString("RAS_TRACE_FLAGS").data());
        ras->setEnable(true);
        RASModule::setDefRASModule(ras);
    }
    // Where the sends to this node's schedd and startd go.
    QvMachine::schedd_stream_port = centralRoles().schedd_stream_port;
    QvMachine::startd_stream_port = centralRoles().startd_stream_port;
    start_fs_monitor();
    // The result is ignored, so a failing script does not stop the master, but a slow one delays
    // the steps below.
    run_quarvrc();
    sendDaemonsRunHere();
    // With the configuration in the database, its connection pool.
    if (!openConfigDatabase()) exit(1);
    dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
    return 0;
}

// Sends only when both flags are 0, which is also the case when find_machine returns no entry for
// this host.
void Master::sendDaemonsRunHere() {
    QvMachine* local = QvMachine::find_machine(HostResolver::localName().data());
    int startd = 0, schedd = 0;
    if (local) {
        startd = local->startd_runs_here();
        schedd = local->schedd_runs_here();
        // Both flags are copied before the reference is dropped; local must not be used after
        // this.
        local->rel_ref(nullptr);
    }
    if (startd || schedd) return;
    dprintfx(D_FULLDEBUG, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
    // The queues are set up on demand, before anything is handed to queueNegotiator. The counter
    // rises only when that call reports success.
    if (!hasNegotiatorQueue()) initCentralManagerQueues(centralRoles());
    auto* t = new SendCMDaemonsRunsHereOutboundTransaction(startd, schedd);
    if (queueNegotiator(t)) ++daemons_run_here_sent;
}

void Master::reconfigCmd() {
    // Must come before init_params, which takes a count of 0 as the first start.
    ++reconfig_count;
    // An alternate host leaves a central role it holds before the reread.
    if ((MachineType & 0x40) && CM_state == 2) exit_cm_state();
    if ((MachineType & 0x1000) && RESD_state == 2) exit_resd_state();
    if ((MachineType & 0x400) && RegMgr_state == 2) exit_regmgr_state();
    showMessageSaveDir = 1;
    // The reread takes the configuration lock for writing itself: a
    // caller's read hold is given up around it and taken again after.
    Semaphore& config_lock = QvConfigReadLock::processLock();
    // Waiting for the write lock while this thread still holds it for reading would never end.
    // held makes sure the lock is taken again only for a caller that had it; such a caller must
    // expect the configuration to have changed meanwhile.
    const bool held = QvConfigReadLock::heldByThisThread(config_lock) > 0;
    if (held) CONFIG_RELEASE_LOCK(config_lock);
    init_params();
    if (held) CONFIG_READ_LOCK(config_lock);
    // Both calls come after the reread, and run whatever init_params returned.
    moveDaemons();
    setScheddHostTimer();
}
