/*
 * Takes options, configuration and environment, registers the command handlers and runs the passes
 * that turn waiting steps into start orders. initialize stores the options, config fills in what
 * they left unset, and startThreads opens the ports and starts the pass thread, so the three must
 * run in that order. Each pass sends the orders found in the order directory and then those the
 * table yields. All outgoing work goes through send, which keeps one stream queue per host and
 * port. pass_lock_ guards the wake and stop flags and queue_lock_ guards the queue map. Neither is
 * held while a pass does its work.
 */
#include "Negotiator.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CmInbound.h"
#include "CmJournal.h"
#include "CmOrder.h"
#include "CmOutbound.h"
#include "config/QvConfig.h"
#include "config/ConnectionSettings.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigSource.h"
#include "fwork/AllCommands.h"
#include "fwork/CentralRoleTimeouts.h"
#include "fwork/CommandDispatcher.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "security/CommandPermission.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/dprintf.h"

Negotiator* Negotiator::the_ = nullptr;

Negotiator::Negotiator() {
    // The newest object is the one that the() returns. The destructor clears the pointer only if
    // it still points to the object being destroyed.
    the_ = this;
    // (The central roles, the daemons' ports and logs are the framework's.)
    QvConfigReadKeywords::add(
        {{"FAIR_SHARE_INTERVAL", CV_INT},
         {"MAX_NEGOTIATOR_LOG", CV_INT},
         {"NEGOTIATOR_DEBUG", CV_STRING},
         {"NEGOTIATOR_JOURNAL", CV_STRING},
         {"NEGOTIATOR_INTERVAL", CV_INT},
         {"NEGOTIATOR_BACKOFF", CV_INT}});
    // readMachines fetches these three from each machine stanza, so the types given here have to
    // agree with its getBool and getInt calls.
    QvConfigReadKeywords::addStanzaKeys(STANZA_MACHINE, {{"startd_runs_here", CV_BOOL},
                                                         {"max_starters", CV_INT},
                                                         {"startd_stream_port", CV_INT}});
}

Negotiator::~Negotiator() {
    // The pass thread uses the queues, the table and the journal, so it has to be joined before
    // any of them is released.
    stopPasses();
    for (auto& q : queues_) q.second->rel_ref(nullptr);
    queues_.clear();
    if (config_) config_->rel_ref(nullptr);
    CmJournal::the().close();
    if (the_ == this) the_ = nullptr;
}

void Negotiator::usage() {
    std::fprintf(stderr,
                 "Usage: Quarv_negotiator [-f] [-c comm-dir] [-C core-dir] [-j journal] [-i seconds] "
                 "[-b seconds] [-s fair-share-interval] [-w] [-O order-dir]\n");
}

// Returns 0 on success, 2 for a bad command line, or the base class's own error code. An option
// without its value, or with a number out of range, falls through to the usage branch: "-i 0" is
// refused because the interval must be positive, while "-b 0" and "-s 0" are accepted.
int Negotiator::initialize(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // False at the last argument, so an option that needs a value there is refused instead of
        // taking the null that ends argv.
        const bool more = i + 1 < argc;
        if (std::strcmp(a, "-f") == 0) continue;
        if ((std::strcmp(a, "-c") == 0 || std::strcmp(a, "-C") == 0) && more) {
            // Both directory options consume their value, but only the lower-case one is stored
            // here. The base class gets the whole argv afterwards.
            if (a[1] == 'c') comm_directory = argv[i + 1];
            ++i;
        } else if (std::strcmp(a, "-j") == 0 && more) {
            journal_ = argv[++i];
        } else if (std::strcmp(a, "-i") == 0 && more && std::atoi(argv[i + 1]) > 0) {
            interval_ = std::atoi(argv[++i]);
        } else if (std::strcmp(a, "-b") == 0 && more && std::atoi(argv[i + 1]) >= 0) {
            backoff_ = std::atoi(argv[++i]);
        } else if (std::strcmp(a, "-s") == 0 && more && std::atoi(argv[i + 1]) >= 0) {
            fair_share_ = std::atoi(argv[++i]);
        } else if (std::strcmp(a, "-w") == 0) {
            wall_clock_ = true;
        } else if (std::strcmp(a, "-O") == 0 && more) {
            order_dir_ = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    // Runs after the options are checked, so a usage error returns before the base class does any
    // work.
    int rc = QvNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // Each entry names its command number twice, once for the table and once as the template
    // argument. The two must agree: a mismatch compiles and hands the command to another command's
    // handler.
    CommandTable* t = command_table;
    t->initCmd(JobNewCmd, "JobNew", CommandDriver<CmCommand<JobNewCmd>>::run);
    t->initCmd(WzBlockFreeCmd, "WzBlockFree", CommandDriver<CmCommand<WzBlockFreeCmd>>::run);
    t->initCmd(RecurringJobArrivedCmd, "RecurringJobArrived",
               CommandDriver<CmCommand<RecurringJobArrivedCmd>>::run);
    t->initCmd(JobRemovedCmd, "JobRemoved", CommandDriver<CmCommand<JobRemovedCmd>>::run);
    t->initCmd(JobStartedCmd, "JobStarted", CommandDriver<CmCommand<JobStartedCmd>>::run);
    t->initCmd(JobCompletedCmd, "JobCompleted", CommandDriver<CmCommand<JobCompletedCmd>>::run);
    t->initCmd(JobRejectedCmd, "JobRejected", CommandDriver<CmCommand<JobRejectedCmd>>::run);
    t->initCmd(JobVacatedCmd, "JobVacated", CommandDriver<CmCommand<JobVacatedCmd>>::run);
    t->initCmd(JobPreemptedCmd, "JobPreempted", CommandDriver<CmCommand<JobPreemptedCmd>>::run);
    t->initCmd(JobResumedCmd, "JobResumed", CommandDriver<CmCommand<JobResumedCmd>>::run);
    t->initCmd(JobStartingCmd, "JobStarting", CommandDriver<CmCommand<JobStartingCmd>>::run);
    t->initCmd(ScheddInfoTransaction, "ScheddInfo", CommandDriver<CmCommand<ScheddInfoTransaction>>::run);
    t->initCmd(ScheddResetCmd, "ScheddReset", CommandDriver<CmCommand<ScheddResetCmd>>::run);
    t->initCmd(ScheddShutdownCmd, "ScheddShutdown", CommandDriver<CmCommand<ScheddShutdownCmd>>::run);
    t->initCmd(SendFairShareDataCmd, "SendFairShareData", CommandDriver<CmCommand<SendFairShareDataCmd>>::run);
    t->initCmd(SendHeartbeatStatusCmd, "SendHeartbeatStatus",
               CommandDriver<CmCommand<SendHeartbeatStatusCmd>>::run);
    t->initCmd(ForwardStartdInfoTransaction, "ForwardStartdInfo",
               CommandDriver<CmCommand<ForwardStartdInfoTransaction>>::run);
    t->initCmd(SendEnergyAwareInfoCmd, "SendEnergyAwareInfo", CommandDriver<CmCommand<SendEnergyAwareInfoCmd>>::run);
    t->initCmd(SendChgPowerStateRetCodeCmd, "SendChgPowerStateRetCode",
               CommandDriver<CmCommand<SendChgPowerStateRetCodeCmd>>::run);
    t->initCmd(StepLimitCmd, "StepLimit", CommandDriver<CmCommand<StepLimitCmd>>::run);
    t->initCmd(HoldCmd, "Hold", CommandDriver<CmCommand<HoldCmd>>::run);
    // The master's control entries, in place of the framework's: journalled only.
    t->initCmd(FlushCmd, "Flush", CommandDriver<CmCommand<FlushCmd>>::run);
    t->initCmd(SendCMDaemonsRunsHereCmd, "SendCMDaemonsRunsHere",
               CommandDriver<CmCommand<SendCMDaemonsRunsHereCmd>>::run);
    t->initCmd(ControlLogCmd, "ControlLog", CommandDriver<CmCommand<ControlLogCmd>>::run);
    t->initCmd(ControlSavelogCmd, "ControlSavelog", CommandDriver<CmCommand<ControlSavelogCmd>>::run);
    t->initCmd(DumplogsCmd, "DumpLogs", CommandDriver<CmCommand<DumplogsCmd>>::run);
    t->initCmd(DumplocksCmd, "DumpLocks", CommandDriver<CmCommand<DumplocksCmd>>::run);
    t->initCmd(ProtocolResetCmd, "ProtocolReset", CommandDriver<CmCommand<ProtocolResetCmd>>::run);
    // A state the schedd has no command for comes as -1; answering it keeps
    // the connection, or the schedd would send it again and again.
    CommandDispatcher::acceptOutOfRange(-1, "StepForgotten", CommandDriver<CmCommand<-1>>::run);
    // Nothing here is for users: every command comes from a daemon.
    CommandPermission& p = CommandPermission::process();
    // Walks the whole range of numbers, so commands that are not registered above are closed to
    // users as well.
    for (int i = 0; i < CommandPermission::Size; ++i) p.allowUsers(i, false);
    return 0;
}

// Returns 1 if the configuration cannot be read or the journal cannot be opened, otherwise the
// result of init_params. Values from the command line win, because a setting is looked up only
// while its field is still negative or empty.
int Negotiator::config() {
    // Several simulated nodes share one machine: each names itself.
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    QvConfigReader::install();
    // One object is kept and filled again if config runs again. The reference taken here is the
    // one that the destructor drops.
    if (config_ == nullptr) {
        config_ = new QvConfig;
        config_->get_ref(nullptr);
    }
    CONFIG_WRITE_LOCK(QvConfigReadLock::processLock());
    int read = QvConfigReader::read(*config_);
    // Released before the result is tested, so the failure return below does not leave the lock
    // held.
    CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    if (!read) {
        dprintfx(D_ALWAYS, "Quarv_negotiator: The configuration could not be read.\n");
        return 1;
    }
    ConnectionSettings::apply();
    string log = QvConfigReader::getString("NEGOTIATOR_LOG");
    if (!log.empty()) {
        uint64_t flags = D_ALWAYS;
        string mask = QvConfigReader::getString("NEGOTIATOR_DEBUG");
        // Base 0 accepts decimal, octal and hexadecimal, so "16" and "0x10" set the same flag.
        // Text that is not a number adds nothing, and D_ALWAYS stays set in every case.
        if (!mask.empty()) flags |= std::strtoull(mask.data(), nullptr, 0);
        auto* file = new PrinterToFile(log.data(), "a");
        file->setMaxSize(QvConfigReader::getInt("MAX_NEGOTIATOR_LOG", PrinterToFile::DefaultMaxSize));
        Printer::setDefPrinter(new Printer(file, flags));
        // Comes after the printer is replaced, so that what it prints goes to the new log.
        QvConfigSource::logLastRead();
    }
    const CentralRoles roles = centralRoles();
    port_ = roles.cm_stream_port;
    collector_port_ = roles.collector_stream_port;
    schedd_port_ = roles.schedd_stream_port;
    // "-s 0" counts as given and stays 0. A negative configured value is raised to 0.
    if (fair_share_ < 0) fair_share_ = std::max(0, QvConfigReader::getInt("FAIR_SHARE_INTERVAL", 0));
    if (journal_.empty()) journal_ = QvConfigReader::getString("NEGOTIATOR_JOURNAL").data();
    // A master starts the stand-in with no arguments of the test's: the
    // order directory may come through the environment instead.
    if (order_dir_.empty())
        if (const char* dir = std::getenv("QV_NEGOTIATOR_ORDERS"); dir != nullptr && *dir) order_dir_ = dir;
    if (interval_ < 0) {
        const int i = QvConfigReader::getInt("NEGOTIATOR_INTERVAL", 5);
        // An interval of 0 or less would make passLoop run without pause, so it becomes 5.
        interval_ = i > 0 ? i : 5;
    }
    if (backoff_ < 0) {
        const int b = QvConfigReader::getInt("NEGOTIATOR_BACKOFF", 10);
        // Unlike the interval, a backoff of 0 is a valid choice. Only negative values become 10.
        backoff_ = b >= 0 ? b : 10;
    }
    // Opened before startThreads, because the first pass may already write to the journal.
    if (!CmJournal::the().open(journal_)) {
        dprintfx(D_ALWAYS, "Quarv_negotiator: Cannot open the journal %s.\n", journal_.c_str());
        return 1;
    }
    readMachines();
    return init_params();
}

// Sorts the machine stanzas into the schedds to resync with and the machines that can run steps. A
// stanza may count as both. By default a machine runs a startd and no schedd, so a node with
// schedd_runs_here = true and startd_runs_here = false is resynced with but never enters the table
// here.
void Negotiator::readMachines() {
    const int startd_port = centralRoles().startd_stream_port;
    for (const string& name : QvConfigReader::stanzaNames(STANZA_MACHINE)) {
        std::shared_ptr<const ConfigStanza> s = QvConfigReader::stanzaValues(STANZA_MACHINE, name.data());
        // Names and values come from separate calls, so a name without values is passed over.
        if (!s) continue;
        if (s->getBool("schedd_runs_here", false)) schedd_hosts_.push_back(name.data());
        if (!s->getBool("startd_runs_here", true)) continue;
        CmTable::MachineEntry m;
        m.name = name.data();
        m.port = s->getInt("startd_stream_port", startd_port);
        m.slots = s->getInt("max_starters", 1);
        // Zero or a negative max_starters still leaves the machine one slot.
        if (m.slots < 1) m.slots = 1;
        table_.addMachine(m);
    }
}

// Opens the ports before the resyncs are queued, so that a schedd can connect as soon as it hears
// from this daemon. The ports are printed because a configured port of 0 lets the system choose,
// and the parent process has no other way here to learn the number.
int Negotiator::startThreads() {
    auto* negotiator = new InetListenInfo(port_, "negotiator");
    if (startListener(negotiator) != 0) return -1;
    std::printf("port %d\n", negotiator->port());
    // With equal numbers one listener serves both roles. A second one on the same port could not
    // bind.
    if (collector_port_ != port_) {
        auto* collector = new InetListenInfo(collector_port_, "collector");
        if (startListener(collector) != 0) return -1;
        std::printf("collector port %d\n", collector->port());
    }
    // Output to a pipe is buffered, so without the flush a parent that waits for the port line
    // could wait forever.
    std::fflush(stdout);
    // pass_wanted_ starts out true, so the first pass runs at once, possibly before any schedd has
    // sent its jobs.
    pass_thread_ = std::thread([this] { passLoop(); });
    for (const std::string& h : schedd_hosts_) resync(h);
    // Listening now: it announces itself to its node's master, which tells
    // the cluster.
    if (Machine* me = Machine::get_machine(HostResolver::localName().data()))
        me->queueStreamMaster(new RoleAnnouncementOutboundTransaction(CMnotifyCmd));
    return 0;
}

// The passes end before the base class handles the signal, so no pass queues orders during the
// shutdown.
void Negotiator::handleSigterm() {
    stopPasses();
    QvNetProcess::handleSigterm();
}

// May run more than once, as both SIGTERM and the destructor lead here: after the first join the
// thread is no longer joinable. The id test keeps the pass thread from joining itself, which is an
// error.
void Negotiator::stopPasses() {
    {
        // Set under the lock, so the change cannot fall between the waiting thread's test of the
        // flag and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> g(pass_lock_);
        stopping_ = true;
    }
    pass_cv_.notify_all();
    if (pass_thread_.joinable() && pass_thread_.get_id() != std::this_thread::get_id()) pass_thread_.join();
}

// Sets a flag and counts nothing, so several calls before the next pass lead to a single pass.
void Negotiator::wake() {
    {
        std::lock_guard<std::mutex> g(pass_lock_);
        pass_wanted_ = true;
    }
    pass_cv_.notify_all();
}

void Negotiator::passLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> g(pass_lock_);
            // Returns on a wake, on a stop, or after interval_ seconds. The timeout matters even
            // when no command arrives, since new order files and the passing of time wake nobody.
            pass_cv_.wait_for(g, std::chrono::seconds(interval_), [this] { return pass_wanted_ || stopping_; });
            if (stopping_) return;
            // Cleared before the work starts, so a wake that comes during the pass brings another
            // pass right after it.
            pass_wanted_ = false;
        }
        runOrders();
        for (const std::string& id : table_.skippedSteps())
            CmJournal::the().write("none", JobStartCmd, "-", id, {{"skipped", "not_placeable"}});
        for (const CmTable::Order& o : table_.pass(time(nullptr), wall_clock_))
            send(o.schedd, schedd_port_, CmOutbound::startOrder(o));
    }
}

// Files are taken in the text order of their paths, so "10" goes before "2". Only the first line
// of each file counts.
void Negotiator::runOrders() {
    if (order_dir_.empty()) return;
    std::vector<std::string> files;
    std::error_code ec;
    // The error code turns a directory that cannot be opened into an empty loop instead of an
    // exception. The paths are collected first, so that no file is removed while the iterator is
    // still reading the directory.
    for (const auto& e : std::filesystem::directory_iterator(order_dir_, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        std::string line;
        {
            std::ifstream in(f);
            std::getline(in, line);
        }
        // Removed before the line is parsed, so a bad order is journalled once and not again at
        // every pass. The block above has closed the file by now.
        std::filesystem::remove(f, ec);
        CmOrder* o = CmOrder::fromLine(line);
        if (o == nullptr) {
            CmJournal::the().write("out", 0, "-", "", {{"error", "bad_order"}});
            continue;
        }
        // Empty for a step the table cannot place with a schedd. The order is then journalled as
        // an error and not kept for a later pass.
        const std::string schedd = table_.scheddOf(o->stepId());
        if (schedd.empty()) {
            CmJournal::the().write("out", o->getCommand(), "-", o->stepId(), {{"error", "no_schedd"}});
            // This order never reaches a queue, so taking and dropping a reference disposes of it.
            o->get_ref(nullptr);
            o->rel_ref(nullptr);
            continue;
        }
        o->peer(schedd);
        send(schedd, schedd_port_, o);
    }
}

void Negotiator::resync(const std::string& schedd) { send(schedd, schedd_port_, CmOutbound::sendAllJobs(schedd)); }

void Negotiator::send(const std::string& host, int port, OutboundTransAction* t) {
    MachineQueue* q;
    {
        // The pass thread and other callers may ask for the same queue at once. Without the lock
        // each could create its own.
        std::lock_guard<std::mutex> g(queue_lock_);
        // The port belongs to the key, since a schedd and a startd on one host need separate
        // queues, for example "nodea.test:9605" and "nodea.test:9611".
        const std::string key = host + ":" + std::to_string(port);
        auto it = queues_.find(key);
        if (it == queues_.end())
            it = queues_.emplace(key, new MachineStreamQueue("negotiator", port, AfInet, MachineQueue::QV_TOL)).first;
        q = it->second;
    }
    // Done without the lock. q stays valid because queues are released only in the destructor.
    q->enQueue(t, Machine::get_machine(host.c_str()));
}
