/*
 * Gives a daemon its common frame: start-up, signal routing, and delivery of transactions to four
 * peers. Start-up runs from config() through init_params, which sets the master ports, then
 * security, then the queues, and stops if security fails. Each peer has a slot pairing a queue
 * with a machine, guarded by queue_lock_; senders take references under that lock, work without
 * it, and release them afterwards. Signals arrive at one static trampoline, which looks up the
 * registered method and calls it on the process object. Configuration comes in through static
 * function pointers, with a fallback for each while it is null.
 */
#include "fwork/QvNetProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fwork/AllCommands.h"
#include "fwork/CentralRoleTimeouts.h"
#include "fwork/FrameworkControlEntries.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/HostResolver.h"
#include "fwork/QvSocket.h"
#include "fwork/TransactionHeader.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/StreamSecurity.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

string (*QvNetProcess::communicationDirectorySource)() = nullptr;
string (*QvNetProcess::spoolDirectorySource)() = nullptr;
CentralRoles (*QvNetProcess::centralRolesSource)() = nullptr;
float (*QvNetProcess::machineFactorSource)() = nullptr;

float QvNetProcess::getMachineFactor() {
    auto source = machineFactorSource;
    const float f = source != nullptr ? source() : 1.0f;
    // Zero, negative and NaN factors all fail the comparison and become 1, so a caller may divide
    // by the result. A source giving 0.5 yields 0.5; one giving -2 yields 1.
    return f > 0.0f ? f : 1.0f;
}

namespace {

// Guards signal_methods, which is indexed by signal number. The table is static because the
// function given to the thread layer is a plain one and cannot carry a member pointer.
std::mutex signal_lock;
QvNetProcess::SignalMethod signal_methods[NSIG] = {};

}  // namespace

QvNetProcess::QvNetProcess() {
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // getpwuid_r returns 0 with found null when the user has no entry, so both are tested; the
    // name then stays empty. pw_name points into buf, hence the copy into a string before buf goes
    // out of scope.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) process_uid_name = found->pw_name;
}

// A derived destructor may have dropped the queues already; the slots are then null and this
// second call releases nothing.
QvNetProcess::~QvNetProcess() { dropPeerQueues(); }

void QvNetProcess::dropPeerQueues() {
    setQueue(negotiator_, nullptr, nullptr);
    setQueue(collector_, nullptr, nullptr);
    setQueue(resource_manager_, nullptr, nullptr);
    setQueue(regional_manager_, nullptr, nullptr);
}

QvNetProcess* QvNetProcess::theQvNetProcess() { return dynamic_cast<QvNetProcess*>(theNetProcess); }

int QvNetProcess::initialize(int argc, char** argv) { return NetProcess::initialize(argc, argv); }

void QvNetProcess::initCommandTable() {
    NetProcess::initCommandTable();
    FrameworkControl::registerEntries(command_table);
}

int QvNetProcess::config() { return init_params(); }

int QvNetProcess::init_params() {
    const CentralRoles roles = centralRoles();
    Machine::master_stream_port = roles.master_stream_port;
    Machine::master_dgram_port = roles.master_dgram_port;
    init_printer();
    // A failure here returns before init_queues, so no queue is set up without the security layer.
    // init_printer has run by then, which lets an override have its log ready for the failure
    // message.
    if (do_sec_setup() != 0) return 1;
    init_queues();
    return 0;
}

int QvNetProcess::do_sec_setup() { return StreamSecurity::setupDaemon(); }

void QvNetProcess::init_printer() {}

void QvNetProcess::init_queues() {}

CentralRoles QvNetProcess::centralRoles() {
    auto source = centralRolesSource;
    return source ? source() : CentralRoles();
}

MachineQueue* QvNetProcess::initCentralManagerQueues(const CentralRoles& roles, Machine** cm) {
    // Cleared first, so the caller's pointer is null, not stale, on the early return below.
    if (cm) *cm = nullptr;
    const string host = roles.primaryCm();
    Machine* m = Machine::get_machine(host.data());
    if (m == nullptr) return nullptr;
    // A failed delivery tells this node's master (66), once per outage.
    auto* negotiator = new CentralRoleQueue("negotiator", roles.cm_stream_port, AfInet, MachineQueue::QV_TOL, CMtimeoutCmd);
    setNegotiatorQueue(negotiator, m);
    // Both slots name the same machine, and setQueue takes a separate reference for each, so
    // either can later be replaced without affecting the other.
    setCollectorQueue(new MachineStreamQueue("collector", roles.collector_stream_port, AfInet, MachineQueue::QV_TOL), m);
    if (cm) *cm = m;
    return negotiator;
}

bool QvNetProcess::initResourceManagerQueue(const CentralRoles& roles) {
    const string host = roles.primaryResd();
    Machine* m = Machine::get_machine(host.data());
    if (m == nullptr) return false;
    setResourceManagerQueue(
        new CentralRoleQueue("resd", roles.resd_stream_port, AfInet, MachineQueue::QV_TOL, RESDtimeoutCmd), m);
    return true;
}

// SIGUSR1, SIGTSTP, SIGCONT and SIGPIPE also have handler methods but are not routed here;
// overriding those methods has no effect until registerSignal is called for the signal.
void QvNetProcess::set_sigs() {
    registerSignal(SIGQUIT, &QvNetProcess::handleSigquit);
    registerSignal(SIGINT, &QvNetProcess::handleSigint);
    registerSignal(SIGTERM, &QvNetProcess::handleSigterm);
    registerSignal(SIGHUP, &QvNetProcess::handleSighup);
    registerSignal(SIGUSR2, &QvNetProcess::handleSigusr2);
}

int QvNetProcess::registerSignal(int sig, SignalMethod handler) {
    // The range check comes before any indexing: the table has NSIG slots, so 1 to NSIG - 1 are
    // accepted, while 0 and NSIG give -1.
    if (sig <= 0 || sig >= NSIG) return -1;
    {
        std::lock_guard<std::mutex> g(signal_lock);
        // The slot is filled before the trampoline is installed, so the first signal to arrive
        // finds its method. A null handler clears the slot and passes null on below.
        signal_methods[sig] = handler;
    }
    return Thread::register_signal_handler(sig, handler ? signalTrampoline : nullptr);
}

void QvNetProcess::signalTrampoline(int sig) {
    SignalMethod m;
    {
        std::lock_guard<std::mutex> g(signal_lock);
        // The method is copied out and called after the lock is released, so a handler may itself
        // call registerSignal without deadlocking on signal_lock.
        m = sig > 0 && sig < NSIG ? signal_methods[sig] : nullptr;
    }
    QvNetProcess* p = theQvNetProcess();
    // The handlers are virtual, so a pointer to QvNetProcess::handleSigterm still reaches the
    // daemon's override.
    if (p && m) (p->*m)();
}

// Swaps a slot's contents in one step under the lock. The new machine gains its reference before
// the old one loses its own, so setting the same machine again is harmless to it; q's reference is
// taken over, not added.
void QvNetProcess::setQueue(PeerQueue& slot, MachineQueue* q, Machine* m) {
    MachineQueue* old_queue;
    Machine* old_machine;
    if (m) m->get_ref("QvNetProcess::setQueue");
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        old_queue = slot.queue;
        old_machine = slot.machine;
        slot.queue = q;
        slot.machine = m;
    }
    // Released only after queue_lock_ is free: ending a queue waits for its sender, and a sender
    // that needs this lock would otherwise never finish.
    if (old_queue) old_queue->rel_ref("QvNetProcess::setQueue");
    if (old_machine) old_machine->rel_ref("QvNetProcess::setQueue");
}

std::vector<MachineQueue*> QvNetProcess::peerQueueRefs() {
    std::vector<MachineQueue*> refs;
    std::lock_guard<std::mutex> g(queue_lock_);
    for (PeerQueue* slot : {&negotiator_, &collector_, &resource_manager_, &regional_manager_})
        if (slot->queue != nullptr) {
            // The reference is taken while the slot is locked, so setQueue cannot release the
            // queue between reading the pointer and counting it. The caller owes one rel_ref for
            // each entry.
            slot->queue->get_ref("QvNetProcess::peerQueueRefs");
            refs.push_back(slot->queue);
        }
    return refs;
}

void QvNetProcess::setNegotiatorQueue(MachineQueue* q, Machine* m) { setQueue(negotiator_, q, m); }
void QvNetProcess::setCollectorQueue(MachineQueue* q, Machine* m) { setQueue(collector_, q, m); }
void QvNetProcess::setResourceManagerQueue(MachineQueue* q, Machine* m) { setQueue(resource_manager_, q, m); }
void QvNetProcess::setRegionalManagerQueue(MachineQueue* q, Machine* m) { setQueue(regional_manager_, q, m); }

Machine* QvNetProcess::resourceManagerMachine() {
    // The lock covers only the reading of the pointer. The machine stays referenced by the slot
    // just until the slot changes, so code that keeps it longer needs a reference of its own.
    std::lock_guard<std::mutex> g(queue_lock_);
    return resource_manager_.machine;
}

Machine* QvNetProcess::collectorMachine() {
    std::lock_guard<std::mutex> g(queue_lock_);
    return collector_.machine;
}

Machine* QvNetProcess::regionalManagerMachine() {
    std::lock_guard<std::mutex> g(queue_lock_);
    return regional_manager_.machine;
}

// Common path of the four queue methods. A null t and a missing queue both give 0; otherwise the
// result is that of enQueue. The word in what serves only the log message.
int QvNetProcess::queueTo(PeerQueue& slot, OutboundTransAction* t, const char* what) {
    if (t == nullptr) return 0;
    MachineQueue* q;
    Machine* m;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        q = slot.queue;
        m = slot.machine;
        // These references keep queue and machine alive through enQueue, which runs without
        // queue_lock_; another thread may replace the slot meanwhile.
        if (q) q->get_ref(nullptr);
        if (m) m->get_ref("QvNetProcess::queueTo");
    }
    int rc = 0;
    if (q == nullptr) {
        dprintfx(D_ALWAYS, "%s: There is no queue to the %s; transaction %d is not sent.\n", myName(), what,
                 t->getCommand());
        // Balanced: a transaction its sender still holds survives.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    } else {
        rc = q->enQueue(t, m);
        q->rel_ref(nullptr);
    }
    if (m) m->rel_ref("QvNetProcess::queueTo");
    return rc;
}

bool QvNetProcess::hasNegotiatorQueue() {
    std::lock_guard<std::mutex> g(queue_lock_);
    return negotiator_.queue != nullptr;
}

string QvNetProcess::negotiatorName() {
    std::lock_guard<std::mutex> g(queue_lock_);
    // The returned string is built before the lock is released, so it does not depend on the
    // machine staying in the slot.
    return negotiator_.machine != nullptr ? negotiator_.machine->name() : string("");
}

int QvNetProcess::queueNegotiator(OutboundTransAction* t) { return queueTo(negotiator_, t, "central manager"); }
int QvNetProcess::queueCollector(OutboundTransAction* t) { return queueTo(collector_, t, "collector"); }
int QvNetProcess::queueResourceManager(OutboundTransAction* t) {
    return queueTo(resource_manager_, t, "resource manager");
}
int QvNetProcess::queueRegionalManager(OutboundTransAction* t) {
    return queueTo(regional_manager_, t, "region manager");
}

void QvNetProcess::drainNegotiator() {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        q = negotiator_.queue;
        if (q) q->get_ref(nullptr);
    }
    if (q == nullptr) return;
    // Draining runs on a private reference and outside queue_lock_, so sends to the other peers
    // need not wait for it.
    q->drainAndBlock();
    q->rel_ref(nullptr);
}

void QvNetProcess::unBlockNegotiator() {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        q = negotiator_.queue;
        if (q) q->get_ref(nullptr);
    }
    if (q == nullptr) return;
    q->unBlockQueue();
    q->rel_ref(nullptr);
}

// Replaces only the machine in the slots and leaves the queues in place. Since queueTo passes the
// slot's machine to enQueue, the next transaction names the new host. A host without a machine
// record changes nothing.
void QvNetProcess::cmChange(string host) {
    Machine* m = Machine::get_machine(host.data());
    if (m == nullptr) return;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        for (PeerQueue* slot : {&negotiator_, &collector_}) {
            // Taken before the old reference is dropped: when the host is unchanged, both are the
            // same machine, and releasing first could end it. Each of the two slots gets its own
            // reference.
            m->get_ref("QvNetProcess::cmChange");
            if (slot->machine) slot->machine->rel_ref("QvNetProcess::setQueue");
            slot->machine = m;
        }
    }
}

void QvNetProcess::resdChange(string host) {
    Machine* m = Machine::get_machine(host.data());
    if (m == nullptr) return;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        // As in cmChange, the new reference comes first in case the host is the same one.
        m->get_ref("QvNetProcess::resdChange");
        if (resource_manager_.machine) resource_manager_.machine->rel_ref("QvNetProcess::setQueue");
        resource_manager_.machine = m;
    }
}

string QvNetProcess::centralManagerName() {
    std::lock_guard<std::mutex> g(queue_lock_);
    return negotiator_.machine ? negotiator_.machine->name() : string();
}

void QvNetProcess::regmgrRecovery(string, int) {}

unsigned QvNetProcess::transactionOrigin() { return QV_XactIgnore; }

int QvNetProcess::statusUpdateAck(int ack, Step*) { return ack; }

string QvNetProcess::getProcessUidName() { return process_uid_name; }

string QvNetProcess::commDirectory() {
    std::lock_guard<std::mutex> g(comm_lock_);
    // The lock is held during the source call, so simultaneous first callers ask once; the source
    // must therefore not call commDirectory. An empty answer is not remembered, and the next call
    // asks again.
    if (comm_directory.empty() && communicationDirectorySource) comm_directory = communicationDirectorySource();
    return comm_directory;
}

void QvNetProcess::check_orphan() {
    if (!orphanCheckApplies() || !parentGone()) return;
    const char* name = myName();
    // Only the first underscore counts: "AB_cd_ef" is logged as "cd_ef", and a name without one is
    // used whole.
    const char* underscore = std::strchr(name, '_');
    dprintfx(D_ALWAYS, "%s has been orphaned! %s will shutdown.\n", name, underscore ? underscore + 1 : name);
    orphaned();
}

bool QvNetProcess::orphanCheckApplies() { return true; }

bool QvNetProcess::parentGone() { return ::getppid() == 1; }

// The call is virtual, so a daemon that overrides handleSigterm for an orderly end gets the same
// end when orphaned.
void QvNetProcess::orphaned() { handleSigterm(); }

int QvNetProcess::init_spool() {
    string dir = spoolDirectorySource ? spoolDirectorySource() : string();
    int rc = 0;
    if (dir.length() == 0) {
        dprintfx(D_ALWAYS, "%s: The SPOOL keyword names no spool directory.\n", myName());
        // mkdir makes only the last part of the path, so the parent must exist. EEXIST is let
        // through to the stat below, because what exists may be a plain file.
        rc = 1;
    } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        // Saved at once, since the calls made for the log message may change errno.
        const int err = errno;
        dprintfx(D_ALWAYS, "%s: Cannot create the spool directory %s, errno = %d.\n", myName(), dir.c_str(), err);
        rc = 1;
    } else {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            dprintfx(D_ALWAYS, "%s: The spool directory %s is not a directory.\n", myName(), dir.c_str());
            rc = 1;
        }
    }
    std::lock_guard<std::mutex> g(spool_lock_);
    // A failure also clears the name left by an earlier successful call. The file system work is
    // done before the lock, so readers of spoolDirectory wait only for this assignment.
    spool_directory_ = rc == 0 ? dir : string();
    return rc;
}

string QvNetProcess::spoolDirectory() {
    std::lock_guard<std::mutex> g(spool_lock_);
    return spool_directory_;
}

void QvNetProcess::adapterFailure(QvSwitchAdapter*) {}
void QvNetProcess::adapterRecovery(QvSwitchAdapter*) {}
void QvNetProcess::set_reconfig_adapters() {}
int QvNetProcess::get_reconfig_adapters() { return 0; }
void QvNetProcess::clear_reconfig_adapters() {}
void QvNetProcess::set_dynamic_adapters() {}
int QvNetProcess::get_dynamic_adapters() { return 0; }
void QvNetProcess::clear_dynamic_adapters() {}
bool QvNetProcess::get_reconfig_adapters_ioctl_only() { return false; }
void QvNetProcess::set_reconfig_adapters_ioctl_only(bool) {}
void QvNetProcess::addStartdToVerify(string&) {}

// Neither argument is touched, so hosts remains the caller's to release.
int QvNetProcess::addStartdListToVerify(RefcountedHashtable*, string&) {
    dprintfx(D_ALWAYS, "%s: Unexpected list of host names received in from %s. No action is taken.\n",
             __PRETTY_FUNCTION__, myName());
    return -1;
}

void QvNetProcess::handleSigquit() {
    dprintfx(D_DAEMON, "SIGQUIT occurred, exiting.\n");
    exit(0);
}

void QvNetProcess::handleSigint() {
    dprintfx(D_DAEMON, "SIGINT occurred, exiting.\n");
    exit(0);
}

void QvNetProcess::handleSigterm() {
    dprintfx(D_DAEMON, "SIGTERM occurred, exiting.\n");
    exit(0);
}

void QvNetProcess::handleSighup() {}
void QvNetProcess::handleSigtstp() {}
void QvNetProcess::handleSigusr1() {}
void QvNetProcess::handleSigusr2() {}
void QvNetProcess::handleSigcont() {}
void QvNetProcess::handleSigpipe() {}

int QvNetProcess::sendMoveSpoolReturnData(const string& job_id, int data_type, int return_code, const string& message, int port,
                                          const string& host, int flag) {
    if (port <= 0 || port > 65535 || host.length() == 0) {
        dprintfx(D_ALWAYS, "%s: No place to send the spool move result of job %s to.\n", myName(),
                 job_id.c_str());
        return 0;
    }
    // The stream takes seconds and the connect call a thousand times that: an interval of 20 gives
    // 20 and 20000, while 0 or less gives 60 and 60000.
    const int timeout_s = NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60;
    const int fd = QvSocket::connectInet(host.c_str(), port, AF_INET, timeout_s * 1000);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot send the spool move result of job %s to %s port %d.\n", myName(),
                 job_id.c_str(), host.c_str(), port);
        return 0;
    }
    // The command is no daemon: the record goes without the daemon handshake.
    QvStream s(new FileDesc(fd), timeout_s);
    TransactionHeader h;
    h.command = MoveSpoolJobsCmd;
    // Packs three values into one word: the first constant from bit 28 up, the second from bit 24,
    // the command number below. Values 2, 7 and 5 would give 0x27000005, so a command number must
    // stay under 16777216 to keep clear of the upper fields.
    h.route = (static_cast<RouteFlag_t>(QV_XactSchedd) << 28) | (static_cast<RouteFlag_t>(QV_XactCommand) << 24) |
              MoveSpoolJobsCmd;
    h.version = 238;
    h.security = SEC_NOT_SET;
    s.encode();
    // XDR routines serve both encoding and decoding and take non-const pointers, so the parameters
    // are copied into locals first.
    int type = data_type, rc = return_code, f = flag;
    string text = message;
    string id = job_id;
    // The order of this chain is the order on the wire: header, data type, return code, message,
    // job id, flag. The receiver must read the same order. The first failure skips the rest,
    // including the end of the record.
    int ok = h.route_header(s) && xdr_int(s.xdrs(), &type) && xdr_int(s.xdrs(), &rc) && s.route(text) &&
             s.route(id) && xdr_int(s.xdrs(), &f) && s.endofrecord(1);
    if (!ok)
        dprintfx(D_ALWAYS, "%s: The spool move result of job %s to %s port %d was not sent.\n", myName(),
                 id.c_str(), host.c_str(), port);
    return ok ? 1 : 0;
}

// Takes a copy of the ports: daemonPorts() shows zeros before the first call, and a changed
// configuration shows only after another one.
void QvNetProcess::set_daemon_port_numbers() {
    const CentralRoles r = centralRoles();
    daemon_ports_.startd = r.startd_stream_port;
    daemon_ports_.negotiator = r.cm_stream_port;
    daemon_ports_.collector = r.collector_stream_port;
    daemon_ports_.schedd = r.schedd_stream_port;
    daemon_ports_.schedd_status = r.schedd_status_port;
    daemon_ports_.master = r.master_stream_port;
    daemon_ports_.resd = r.resd_stream_port;
    daemon_ports_.regmgr = r.regmgr_stream_port;
}

int QvNetProcess::daemon_running(int port) {
    if (port <= 0 || port > 65535) return 0;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (HostResolver::localAddress(AF_INET, addr, len) != 0) {
        // Without a known local address the test falls back to the wildcard address, and the port
        // is then filled in below for either case.
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *a;
    }
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // As a listener binds: a port left in TIME-WAIT is not in use.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    // Read before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    // Only EADDRINUSE counts as running. Any other bind failure, such as EACCES on a privileged
    // port, gives 0, as does a failure to create the socket; 0 therefore does not prove the port
    // can be bound.
    return rc != 0 && err == EADDRINUSE ? 1 : 0;
}
