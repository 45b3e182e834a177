// The master's object, its options, the start-up checks that release the
// waiting parent, the listeners and the first reconciliation of daemons.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "config/QvConfig.h"
#include "config/MachineRegions.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigSource.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/RunAsUser.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterPidFile.h"
#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "util/AccessX.h"
#include "util/Catalog.h"
#include "util/HolvikErrorLog.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"
#include "util/PrinterToStdout.h"
#include "util/SysRoot.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

// Takes the master from its command line to running daemons. main checks for root rights and
// enters NetProcess::main; parseOptions records the options, config prepares the reading of the
// configuration, and init_printer sets up the logs and runs the checks in write_to_stderr.
// startThreads then opens the listeners and services and has moveDaemons start the daemons. A
// failed check mostly calls sigShutdown, whose thread waits in waitForStartup until startupDone,
// so startThreads must report the end of start-up even when it opened nothing.
int quietmode = 0;
// Holds the whole "PATH=..." entry because putenv keeps the pointer instead of copying; the string
// must therefore last as long as the process.
const char* DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

Master* Master::theMaster = nullptr;
int Master::background = 1;
// The descriptor through which the waiting parent is told to go on, or -1 when there is none or it
// has been closed.
int Master::release_fd = -1;

string Master::credentialServicePath(const string& comm_directory) {
    return comm_directory + "/" + CredentialServiceName;
}

// The thread that makes the master runs its start-up.
Master::Master(int) : daemon_processes(MAX_DAEMON_COUNT, nullptr), startup_thread_(std::this_thread::get_id()) {
    theMaster = this;
}

Master::~Master() {
    {
        std::shared_lock<std::shared_mutex> g(daemon_list_lock);
        // Iterates by reference so that each slot can be cleared once its reference is given up.
        for (DaemonProcess*& d : daemon_processes) {
            if (d == nullptr) continue;
            // Logged before the release, because d may be gone after it; the printed number is the
            // count that the release will leave.
            dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, d->_name.data(),
                     d->display_ref() - 1);
            d->rel_ref(__PRETTY_FUNCTION__);
            d = nullptr;
        }
    }
    // Interval 0 stops the timer, and the wait lets a run in progress finish before the members it
    // may use are destroyed.
    theRestartTimer.update_interval(0);
    theRestartTimer.wait_till_inactive();
    stop_fs_monitor();
    stopCredentialService();
    if (theMaster == this) theMaster = nullptr;
}

int Master::main(int argc, char** argv) {
    // Later steps log through the default printer, so one must exist before the first check.
    if (Printer::defPrinter() == nullptr) Printer::setDefPrinter(new Printer(new PrinterToStderr, D_ALWAYS));
    // Refuses only if neither id is root. User 1000 starting a set-user-id binary has real id 1000
    // and effective id 0, and passes.
    if (getuid() != 0 && geteuid() != 0) {
        // The configuration that names the error log is not this caller's
        // to read: the record goes to the fixed default.
        if (HolvikErrorLogFile::path().empty()) HolvikErrorLogFile::setPath(SysRoot::path(DefaultErrorLog));
        dprintfx(D_ALWAYS | D_DISPLAY, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 "Quarv_master");
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "%s owner must be root, and set-user-id bit set. Exiting.",
                       argc > 0 ? argv[0] : "Quarv_master");
        return 1;
    }
    // A set-user-id start: what root runs and reads is not the caller's to
    // choose.
    if (getuid() != 0) cleanEnvironment();
    int rc = NetProcess::main(argc, argv);
    // A result set while the options were parsed takes precedence over rc. For "-v", parseOptions
    // returns 1 to stop the start, yet the process ends with 0.
    if (early_exit_ >= 0) return early_exit_;
    return rc;
}

// Rebuilds the environment from nothing: the fixed PATH plus the caller's LANG and LC_ settings,
// which survive as they were.
void Master::cleanEnvironment() {
    for (const char* v : {"QRYHELPER", "QRYHELPER_ENABLED", "QV_MASTER_CFG", "QV_HOSTS_FILE", "QV_CLUSTER_SECRET_FILE",
                          "QV_SYSROOT", "QV_CATALOG", "QV_NODE_NAME", "QV_MAIL_PROGRAM", "LD_PRELOAD",
                          "LD_LIBRARY_PATH"})
        unsetenv(v);
    // Copies the text, since clearenv drops the environment these entries come from.
    std::vector<std::string> keep;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LANG=", 5) == 0 || std::strncmp(*e, "LC_", 3) == 0) keep.push_back(*e);
    clearenv();
    putenv(const_cast<char*>(DefaultPath));
    for (const std::string& k : keep) {
        // Splits at the first '=': "LC_ALL=C" becomes the name "LC_ALL" and the value "C". setenv
        // copies both, so keep may go away afterwards.
        auto eq = k.find('=');
        setenv(k.substr(0, eq).c_str(), k.substr(eq + 1).c_str(), 1);
    }
}

void Master::usage() {
    dprintfx(D_CATALOG | D_ALWAYS, 23, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", program_base_.data());
    early_exit_ = 1;
}

// Returns 0 to go on with the start and 1 to end it; in the second case early_exit_ holds the code
// for the process, 0 for a request that was served and 1 for a usage error.
int Master::parseOptions(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        program_path_ = argv[0];
        const char* slash = std::strrchr(argv[0], '/');
        // "/usr/sbin/abc" gives "abc"; a name without a slash is taken whole.
        program_base_ = slash ? slash + 1 : argv[0];
    }
    // Allows the program name and five more arguments. "-C" uses up two of those, itself and its
    // directory.
    if (argc > 6) {
        usage();
        return 1;
    }
    drain_startd = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') {
            usage();
            return 1;
        }
        // Only the letter after the dash counts, so "-fn" is read as "-f". A lone "-" has the
        // terminating zero here and ends in the usage message.
        switch (a[1]) {
        case 'f': ++Foreground; break;
        case 'n': ++NotFlag; break;
        case 't': ++TermLog; break;
        case 'd': drain_startd = 1; break;
        case 'q': quietmode = 1; break;
        // Passed by restart_master when the master re-executes itself.
        case 'r': ++Master_Recycle; break;
        case 'v':
            VersionLine::print(program_base_.data());
            early_exit_ = 0;
            return 1;
        case 'V': FullVersion = 1; break;
        case 'E': FullVersion = 2; break;
        case 'C':
            // A "-C" with nothing after it is a usage error: nothing past
            // the arguments is read.
            if (i + 1 >= argc) {
                usage();
                return 1;
            }
            // Moves i past the directory, so the loop does not read it as an option.
            core_dump_dir_ = argv[++i];
            break;
        // Reads the configuration, prints what the reader had to say about it and ends with 0,
        // even if there were diagnostics.
        case 'c': {
            auto* cfg = new QvConfig;
            // Held for the length of the read and released at the end of the case, so cfg lives
            // through both.
            cfg->get_ref(nullptr);
            QvConfigReader::install();
            set_dynamic_adapters();
            {
                CONFIG_WRITE_LOCK(QvConfigReadLock::processLock());
                QvConfigReader::read(*cfg);
                CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
            }
            for (const auto& item : QvConfigReader::diagnostics())
                dprintfx(D_ALWAYS, "%s\n", item.text.c_str());
            clear_dynamic_adapters();
            cfg->rel_ref(nullptr);
            early_exit_ = 0;
            return 1;
        }
        default: usage(); return 1;
        }
    }
    return 0;
}

int Master::initialize(int argc, char** argv) {
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    if (parseOptions(argc, argv) != 0) return 1;
    buildCommandTable();
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
    return 0;
}

// Adds the keywords the master uses to those the reader knows. config calls it before init_params.
void Master::readMasterKeywords() {
    QvConfigReadKeywords::add({
        {"KBDD_RUNS_HERE", CV_BOOL},
        {"MACHINE_AUTHENTICATE", CV_BOOL},
        {"PUBLISH_OBITUARIES", CV_BOOL},
        {"OBITUARY_LOG_LENGTH", CV_INT},
        {"MASTER_DEBUG", CV_STRING},
        {"MAX_MASTER_LOG", CV_INT},
        {"TRUNC_MASTER_LOG_ON_OPEN", CV_BOOL},
        {"MASTER_LOG_BUFFER", CV_INT},
        {"RAS_DIR", CV_STRING},
        {"RAS_TRACE_FLAGS", CV_STRING},
        {"LOG", CV_STRING},
        {"DCE_ENABLEMENT", CV_BOOL},
        {"SEC_ENABLEMENT", CV_STRING},
        {"ERROR_LOG", CV_STRING},
    });
    addRegionKeys();
}

int Master::config() {
    dprintfx(D_FULLDEBUG, "Entering Master::config\n");
    if (ProcessQueuedInterrupt::process_manager == nullptr) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    // Set early, so that later calls of localName see it. An empty variable counts as unset.
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    QvConfigReader::install();
    readMasterKeywords();
    // A source that is already set stays. The lambda looks COMM up when it is called, not now, so
    // the configuration need not have been read yet.
    if (QvNetProcess::communicationDirectorySource == nullptr)
        QvNetProcess::communicationDirectorySource = [] { return QvConfigReader::getString("COMM"); };
    init_environ();
    int rc = init_params();
    dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
    return rc;
}

void Master::init_environ() {
    dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
    bool have_path = false;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PATH", 4) == 0) have_path = true;
    if (!have_path) putenv(const_cast<char*>(DefaultPath));
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char** e = environ; e && *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
    dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

// Works once; later calls return at the first test, so each path that finishes the checks may call
// it.
void Master::releaseWaitingParent() {
    if (parent_released_) return;
    parent_released_ = true;
    if (release_fd < 0) return;
    // A parent id of 1 means that the parent has ended and init has taken over, so there is nobody
    // to write to.
    if (background == 1 && getppid() != 1) {
        char c = 1;
        ssize_t w = write(release_fd, &c, 1);
        (void)w;
    }
    // Closed whether or not the byte was written, so the master does not keep its end open.
    close(release_fd);
    release_fd = -1;
}

void Master::init_printer() {
    // The system error log (ERROR_LOG, else beside the master's log), before
    // the start-up checks that write to it.
    string errlog = QvConfigReader::getString("ERROR_LOG");
    string master_log = QvConfigReader::getString("MASTER_LOG");
    // Without ERROR_LOG the directory of MASTER_LOG is used: "/var/q/MasterLog" gives
    // "/var/q/HolvikErrorLog". Without either, the path stays empty.
    if (errlog.empty() && !master_log.empty()) {
        char dir[4096];
        errlog = string(dirname_qv(master_log.data(), dir, sizeof dir) ? dir : ".") + "/HolvikErrorLog";
    }
    HolvikErrorLogFile::setPath(errlog);
    // Runs before the log file takes over as default printer, so its messages reach the terminal.
    // It may end the process, for instance after a version listing.
    write_to_stderr();
    if (TermLog) {
        // The log stays on the terminal, with the log's debug mask.
        string mask = QvConfigReader::getString("MASTER_DEBUG");
        uint64_t flags = D_ALWAYS;
        // Base 0 accepts decimal, octal and hexadecimal: "16", "020" and "0x10" all give 16.
        // D_ALWAYS stays on whatever the mask says.
        if (!mask.empty()) flags |= std::strtoull(mask.data(), nullptr, 0);
        Printer::setDefPrinter(new Printer(new PrinterToStderr, flags));
        return;
    }
    string log = QvConfigReader::getString("MASTER_LOG");
    if (!log.empty()) {
        string mask = QvConfigReader::getString("MASTER_DEBUG");
        uint64_t flags = D_ALWAYS;
        if (!mask.empty()) flags |= std::strtoull(mask.data(), nullptr, 0);
        auto* file = new PrinterToFile(log.data(), QvConfigReader::getBool("TRUNC_MASTER_LOG_ON_OPEN", false) ? "w" : "a");
        file->setMaxSize(QvConfigReader::getInt("MAX_MASTER_LOG", PrinterToFile::DefaultMaxSize));
        Printer* p = new Printer(file, flags);
        // Lines kept for the dump file of an exit with a non-zero code.
        p->setBufferSize(QvConfigReader::getInt("MASTER_LOG_BUFFER", Printer::DefaultBufferSize));
        Printer::setDefPrinter(p);
        QvConfigSource::logLastRead();
    }
    if (QvConfig::global_config_count.load() == 1) {
        int fd = open("/dev/null", O_RDWR);
        // If descriptor 2 was closed, open may return 2 itself; then it is already in place, and
        // closing it would undo the work.
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
    }
}

namespace {

// The first line of a file; false when it cannot be read.
bool firstLine(const string& path, std::string& line) {
    std::ifstream in(path.data());
    if (!in) return false;
    char buf[8192] = {};
    in.getline(buf, sizeof buf);
    // Only a real read error fails. An empty file gives true with an empty line, and a line longer
    // than 8191 characters is cut there.
    if (in.bad()) return false;
    line = buf;
    return true;
}

void runVersion(const std::string& program) {
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-v"), nullptr};
        execv(argv[0], argv);
        // Reached only if execv failed. _exit keeps the child from flushing output buffers it
        // inherited from the parent.
        _exit(127);
    }
    if (pid > 0) {
        int st;
        // Repeats the wait when a signal interrupts it. Waiting for each child keeps the version
        // lines in the order of the calls.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

const std::vector<const char*>& Master::userCommands() {
    // The system's command programs.
    static const std::vector<const char*> names{
        "qvrq",           "qvrstatus",   "qvrctl",   "qvrconfig", "qvreinitcmd", "qvrmovespool",
        "qvrclusterauth", "qvrchgmstat", "qvrqetag", "qvrrmetag", "qvspawn",     "qvracctmrg"};
    return names;
}

void Master::listUserCommands(const string& bin) {
    // The real user's ids and the groups the caller came with (a set-user-id
    // start keeps them).
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    std::vector<gid_t> groups;
    // With size 0 getgroups only reports how many groups there are, which sizes the vector for the
    // second call.
    const int n = getgroups(0, nullptr);
    if (n > 0) {
        groups.resize(static_cast<size_t>(n));
        // Shrinks to the number really returned; a failure, -1, becomes 0 instead of a huge size.
        groups.resize(static_cast<size_t>(std::max(0, getgroups(n, groups.data()))));
    }
    for (const char* name : userCommands()) {
        std::string path(bin.data());
        path += '/';
        path += name;
        struct stat st;
        // A missing command is reported and skipped; the remaining ones are still tried.
        if (stat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "%s: not found\n", path.c_str());
            continue;
        }
        char* argv[] = {path.data(), const_cast<char*>("-v"), nullptr};
        // What the children print follows what is printed here.
        fflush(stdout);
        fflush(stderr);
        int status = 0, exec_error = 0;
        const bool ran = RunAsUser::program(uid, gid, groups, path.c_str(), argv, status, &exec_error) == 0;
        if (!ran || exec_error != 0) {
            char buf[128];
            // There are two kinds of failure: if the call itself failed, errno has the reason; if
            // the program could not be executed, exec_error has it.
            const int e = ran ? exec_error : errno;
            dprintfx(D_ALWAYS, "%s: cannot be run as user %d, errno = %d [%s]\n", path.c_str(), static_cast<int>(uid),
                     e, strerror_r(e, buf, sizeof buf));
        }
    }
}

void Master::write_to_stderr() {
    // A recycled master takes none of the checks below, so the parent is let go here.
    if (Master_Recycle) releaseWaitingParent();
    if (reconfig_count != 0 || Master_Recycle || NotFlag) return;
    const CentralRoles roles = centralRoles();
    primary_resd_ = roles.primaryResd();
    if (primary_resd_.empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        sigShutdown();
    }
    Printer* err = new Printer(new PrinterToStderr, D_ALWAYS);
    // Each printer gets a reference of this method's own, because setDefPrinter switches between
    // them below and neither may vanish while it is not the default. Both are released at the end.
    err->get_ref(nullptr);
    Printer* out = new Printer(new PrinterToStdout, D_ALWAYS);
    out->get_ref(nullptr);
    auto banner = [this] { VersionLine::printHere(program_base_.data()); };
    if (FullVersion) {
        Printer::setDefPrinter(out);
        dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 23, 2, "***********************************************\n");
        dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 23, 3, "%s\n", HostResolver::localName().data());
        banner();
        // The child programs write straight to the same output, so the buffered banner must go out
        // before they start.
        fflush(stdout);
        string bin = QvConfigReader::getString("BIN");
        // 1 comes from "-V" and lists the daemons and user commands under BIN; 2 comes from "-E"
        // and lists the resource manager's commands. Either way the process ends in this branch
        // and no daemon is started.
        if (FullVersion == 1) {
            if (!bin.empty()) runVersion(std::string(bin.data()) + "/Quarv_region_mgr");
            for (int d : {CentralRoles::ResourceMgr, CentralRoles::Schedd, CentralRoles::Startd, CentralRoles::Starter,
                          CentralRoles::Kbdd, CentralRoles::Negotiator}) {
                const string& p = roles.program(static_cast<CentralRoles::Daemon>(d)).executable;
                if (!p.empty()) runVersion(p.data());
            }
            QuarvBin = bin;
            Printer::setDefPrinter(err);
            if (bin.empty()) {
                dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
                endProcess(1);
            }
            listUserCommands(bin);
            endProcess(0);
        }
        QuarvResmgrBin = SysRoot::path("/opt/tarselqv/Quarv/resmgr/full/bin");
        struct stat st;
        if (stat(QuarvResmgrBin.data(), &st) != 0) {
            Printer::setDefPrinter(err);
            dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n", QuarvResmgrBin.data());
            endProcess(1);
        }
        for (const char* c : {"qvracctmrg", "qvrclusterauth", "qvrconfig", "qvrctl", "qvrmovespool", "qvrq", "qvrstatus"})
            runVersion(std::string(QuarvResmgrBin.data()) + "/" + c);
        endProcess(0);
    }
    Printer::setDefPrinter(err);
    bool checks_ok = true;
    std::string sched, resmgr;
    // The versions are compared only when both files can be read; if either is missing, the check
    // passes.
    if (firstLine(SysRoot::path("/opt/tarselqv/Quarv/scheduler/vrmfFile"), sched) &&
        firstLine(SysRoot::path("/opt/tarselqv/Quarv/resmgr/vrmfFile"), resmgr) && sched != resmgr) {
        dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 1, 8,
                 "Quarvel cannot start because different versions of the scheduler and resource manager are installed "
                 "on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sched.c_str(), resmgr.c_str());
        sigShutdown();
        // sigShutdown returns while its thread goes on working, so this flag is what keeps the
        // following checks from running.
        checks_ok = false;
    }
    if (checks_ok) {
        std::vector<int> running;
        if (validateRunnableDaemons(running) < 0) {
            dprintfx(D_ALWAYS, "Quarvel will be terminated.\n");
            sigShutdown();
            checks_ok = false;
        } else {
            dprintfx(D_ALWAYS, "Quarvel will be not be terminated.\n");
        }
    }
    if (checks_ok) {
        // Must come before daemonPorts is read for the table below.
        set_daemon_port_numbers();
        StartupError = 0;
        const DaemonPorts& p = daemonPorts();
        const struct {
            const char* name;
            int port;
        } ports[] = {{"Quarv_startd", p.startd},         {"Quarv_negotiator", p.negotiator},
                     {"Quarv_negotiator_collector", p.collector}, {"Quarv_schedd", p.schedd},
                     {"Quarv_schedd_status", p.schedd_status}, {"Quarv_master", p.master},
                     {"Quarv_resource_mgr", p.resd},     {"Quarv_region_mgr", p.regmgr}};
        // Goes through all ports before giving up, so that the user sees each busy one in a single
        // run.
        for (const auto& e : ports) {
            if (daemon_running(e.port)) {
                StartupError = 1;
                give_startup_errors(e.name, e.port);
            }
        }
        if (StartupError) give_startup_errors("final", 0);
        Printer::setDefPrinter(out);
        if (!quietmode) {
            banner();
            dprintfx(D_ALWAYS | D_DISPLAY, "ResourceManager = %s\n", primary_resd_.data());
        }
        fflush(stdout);
        Printer::setDefPrinter(err);
        fflush(stdout);
        // The order of the closes and opens matters: open returns the lowest free descriptor, so
        // with 0 and 1 free the first open becomes the standard input and the second the standard
        // output.
        close(0);
        close(1);
        // The parent is held until the checks have passed and the banner is out, so the shell
        // prompt does not come back in between.
        releaseWaitingParent();
        if (open("/dev/null", O_RDONLY) < 0)
            fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
        if (open("/dev/null", O_RDWR) < 0)
            fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
        if (!QvConfigReader::getBool("START_DAEMONS", true)) {
            HolvikErrorLog(HOLVIK_DAEMON_STARTED, "START_DAEMONS flag was set to False. Exiting.");
            dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
            // This is Master::exit, which runs the whole shutdown and does not return.
            exit(1);
        }
    }
    out->rel_ref(nullptr);
    err->rel_ref(nullptr);
}

// Prints the heading before the first entry only. The service name "final" stands for no service:
// it closes the list and ends the process with 1.
void Master::give_startup_errors(const char* service, int port) {
    static bool headed = false;
    if (!headed) {
        headed = true;
        dprintfx(D_CATALOG | D_ALWAYS, 23, 5,
                 "Quarvel daemons are already running on this machine or the ports they require are already in use.\n");
        dprintfx(D_CATALOG | D_ALWAYS, 23, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before startup can "
                 "continue:\n");
    }
    if (std::strcmp(service, "final") == 0) {
        dprintfx(D_CATALOG | D_ALWAYS, 23, 7, "Quarvel not started.\n");
        endProcess(1);
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", service, port);
}

const char* Master::netprocessService() { return "Quarv_master"; }

int Master::netprocessStreamPort() {
    // Used before a configuration is loaded, when there are no central roles to ask.
    if (QvConfig::this_cluster == nullptr) return 9616;
    return centralRoles().master_stream_port;
}

int Master::netprocessDgramPort() {
    if (QvConfig::this_cluster == nullptr) return 9617;
    return centralRoles().master_dgram_port;
}

const char* Master::myName() { return "Quarv_master"; }

unsigned Master::transactionOrigin() { return 9; }

// rc: the listener's descriptor, or -1 when it could not be opened.
void Master::handleOpenReturn(int rc) {
    // A valid descriptor needs nothing further here. A failure is noted before the shutdown
    // starts.
    if (rc < 0) {
        listener_failed_ = true;
        sigShutdown();
    }
}

int Master::startThreads() {
    // A check that failed has started the shutdown: nothing opens.
    if (!shuttingDown() && QvNetProcess::startThreads() == 0) {
        // Services and pid file come before moveDaemons, so they are set up by the time the
        // daemons run.
        startCredentialService();
        startConfigService();
        // A failure here is only logged; the master goes on without the file.
        if (MasterPidFile::write(commDirectory(), getpid()) != 0)
            dprintfx(D_FULLDEBUG, "The pid file %s cannot be written in %s, errno = %d\n", MasterPidFile::Name,
                     commDirectory().data(), errno);
        // The active resource manager's node keeps the schedd list: its
        // first request goes once the daemons have been started.
        setScheddHostTimer();
        moveDaemons();
        // Tested again because moveDaemons may itself have started a shutdown.
        if (RESD_state == 2 && !shuttingDown()) theScheddHostTimer.wakeup();
    }
    // (A listener that could not open started the shutdown.)
    startupDone();
    // 0 even when nothing was opened: the shutdown already under way ends the process.
    return 0;
}

void Master::startupDone() {
    std::lock_guard<std::mutex> g(startup_lock_);
    // Set under the lock, so a waiter cannot test the flag, miss the notification and then sleep
    // for good.
    startup_done_ = true;
    startup_cv_.notify_all();
}

void Master::waitForStartup() {
    // The start-up thread can get here itself, through exit. Waiting for its own startupDone would
    // never end.
    if (std::this_thread::get_id() == startup_thread_) return;
    std::unique_lock<std::mutex> lk(startup_lock_);
    // The condition also covers a start-up that finished before this call and wake-ups without
    // cause.
    startup_cv_.wait(lk, [this] { return startup_done_; });
}

void Master::startCredentialService() {
    // Without a cluster secret there is no credential service, and the start goes on without one.
    auto secret = ClusterSecret::process();
    if (!secret) return;
    string path = credentialServicePath(commDirectory());
    credential_service_ = std::make_unique<CredentialService>(secret, HostResolver::localName().data(), path.data());
    if (int e = credential_service_->start(); e != 0) {
        char buf[128];
        dprintfx(D_ALWAYS, "The credential service could not start on %s: %s\n", path.data(),
                 strerror_r(e, buf, sizeof buf));
        // Drops the service that failed to start, so stopCredentialService finds nothing to stop.
        credential_service_.reset();
    }
}

void Master::stopCredentialService() {
    if (credential_service_) credential_service_->stop();
}

// The answer may be out of date as soon as the lock is released. Code that must exclude a shutdown
// holds the lock throughout, as moveDaemons does.
bool Master::shuttingDown() {
    std::shared_lock<std::shared_mutex> g(shutting_down_lock);
    return shutting_down == SHUTDOWN_ACTIVE;
}

int Master::moveDaemons() {
    std::vector<DaemonProcess*> stopped;
    // Stays 1 when a shutdown is active, so neither of the messages below appears.
    int rc = 1;
    {
        // Held while daemons are started and stopped: sigShutdown needs the lock exclusively, so a
        // shutdown cannot become active halfway through.
        std::shared_lock<std::shared_mutex> g(shutting_down_lock);
        if (shutting_down == SHUTDOWN_NOT_ACTIVE) {
            std::vector<int> running;
            runnableDaemons(running);
            rc = startStopReconfig(running, stopped);
        }
    }
    // The waiting is done after the lock is released, so that a slow daemon does not hold up a
    // shutdown.
    for (DaemonProcess* d : stopped) d->InitWaitForTermination();
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Quarvel will be terminated.\n");
        // Must stay outside the block above, since sigShutdown takes the same lock exclusively and
        // would wait for this thread.
        sigShutdown();
    } else if (rc == 0) {
        dprintfx(D_ALWAYS, "Quarvel will be not be terminated.\n");
    }
    return rc;
}

// Checks the directory until it passes once, then returns the remembered value. If access is
// refused, the method mails the administrators and ends the process, so a caller always gets a
// directory that passed.
string Master::commDirectory() {
    if (!comm_directory.empty()) return comm_directory;
    string dir = QvConfigReader::getString("COMM");
    // 0 asks whether the directory exists; read, write and search follow. Testing them one by one
    // makes errno belong to the first one that fails.
    const int modes[] = {0, R_OK, W_OK, X_OK};
    for (int mode : modes) {
        if (qv_accessx(dir.data(), mode, QV_ACCESS_ALL_USERS) == 0) continue;
        // Saved before the calls below can change errno.
        int e = errno;
        char buf[128];
        const char* why = strerror_r(e, buf, sizeof buf);
        string host = HostResolver::localName();
        char l1[1400], l2[600], l3[600];
        snprintf(l1, sizeof l1,
                 "Access is not permitted for all users to the communication directory %s specified by the COMM "
                 "configuration keyword. errno=%d [%s]\n",
                 dir.data(), e, why);
        snprintf(l2, sizeof l2, "Quarvel daemons cannot run on %s with this communication directory access problem.\n",
                 host.data());
        snprintf(l3, sizeof l3, "The \"COMM\" keyword in the configuration file must be changed on %s\n", host.data());
        dprintfx(D_ALWAYS, "%s", l1);
        dprintfx(D_ALWAYS, "%s", l2);
        dprintfx(D_ALWAYS, "%s", l3);
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        string message = string(l1) + "\n" + l2 + "\n" + l3;
        // Sent before endProcess, after which nothing more can be reported.
        mail_to_admin(Catalog::text(22, 32, "Quarvel Problem\n"), message, 0);
        endProcess(1);
    }
    comm_directory = dir;
    return comm_directory;
}
