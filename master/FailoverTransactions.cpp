/*
 * Carries the fail-over messages between masters: the outbound classes send heartbeats, requests,
 * retirements and the name of a role's holder, and one inbound class receives them. An outbound
 * transaction writes its record in do_command and leaves the outcome in status_; where reInit is
 * defined here, it decides between another attempt and dropping the transaction. The inbound side
 * looks its command up in a table that gives the role, the kind of message and the texts, checks
 * the sender, and only then calls the matching Master method. Notifications that change the known
 * holder run under the configuration write lock, exchanged for the thread's read hold.
 */
#include "master/FailoverTransactions.h"

#include "config/QvConfigReadLock.h"
#include "config/QvRegion.h"
#include <cstring>

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "master/Master.h"
#include "sdo/stream/QvStream.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// Falls back to an empty string when the transaction has no peer machine, so the trace line still
// has something to print for its %s.
const char* peerName(OutboundTransAction* t) {
    Machine* m = t->peerMachine();
    return m ? m->name().data() : "";
}

// These are the same commands that the Notify rows of inbound_rows answer to, so both ends must
// change together. The default branch stands for the region manager: a fourth role added without a
// case here would be announced as a region manager.
int commandOf(RoleKind kind) {
    switch (kind) {
    case RoleKind::CentralManager: return CMnotifyCmd;
    case RoleKind::ResourceManager: return RESDnotifyCmd;
    default: return RegMgrNotifyCmd;
    }
}

const char* cannotSend(RoleKind kind) {
    switch (kind) {
    case RoleKind::CentralManager: return "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n";
    case RoleKind::ResourceManager: return "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n";
    default: return "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n";
    }
}

// What an inbound command is and says.
struct InboundRow {
    // The key rowOf searches by; if two rows shared a command, the later one would never be
    // reached.
    int command;
    // Used directly as a printf format with the sender as its one argument, so a text here needs
    // exactly one %s.
    const char* receipt;  // null: none
    const char* word;
    RoleKind kind;
    // Selects the branch in FailoverCommandIn::do_command, while kind selects the Master method
    // within that branch.
    enum What { Heartbeat, Request, Retiring, Timeout, Notify } what;
    // Null in the heartbeat, request and retiring rows, because those messages have no body and
    // their branches never look at it. A time-out or notification row must fill it in, along with
    // received.
    const char* cannot_receive;  // time-outs and notifications
    // Also a printf format, with exactly one %s, but filled with the name read from the message
    // body and not with the sender.
    const char* received;        // time-outs: "CM_TIMEOUT: Received ..."; notifications: "CM_NOTIFY: Received new ..."
    const char* tag;             // the prefix of this master's own refusal lines
};

// Five kinds of message for three roles, fifteen rows in all. Fields are filled by position, so a
// new field in InboundRow has to be added to every row in the same place.
const InboundRow inbound_rows[] = {
    {CMheartbeatCmd, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", "CMheartbeat",
     RoleKind::CentralManager, InboundRow::Heartbeat, nullptr, nullptr, "CM_HEARTBEAT"},
    {RESDheartbeatCmd, "RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = %s\n",
     "RESDheartbeat", RoleKind::ResourceManager, InboundRow::Heartbeat, nullptr, nullptr, "RESD_HEARTBEAT"},
    {RegMgrHeartbeatCmd, "RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = %s\n",
     "RegMgrheartbeat", RoleKind::RegionManager, InboundRow::Heartbeat, nullptr, nullptr, "REGMGR_HEARTBEAT"},
    {CMrequestCmd, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", "CMrequest",
     RoleKind::CentralManager, InboundRow::Request, nullptr, nullptr, "CM_REQUEST"},
    {RESDrequestCmd, "RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n", "RESDrequest",
     RoleKind::ResourceManager, InboundRow::Request, nullptr, nullptr, "RESD_REQUEST"},
    {RegMgrRequestCmd, nullptr, "RegMgrrequest", RoleKind::RegionManager, InboundRow::Request, nullptr, nullptr,
     "REGMGR_REQUEST"},
    {CMretiringCmd, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", "CMretiring",
     RoleKind::CentralManager, InboundRow::Retiring, nullptr, nullptr, "CM_RETIRING"},
    {RESDretiringCmd, "RESDretiringCommand::do_command:Received RESDretiring from machine = %s\n", "RESDretiring",
     RoleKind::ResourceManager, InboundRow::Retiring, nullptr, nullptr, "RESD_RETIRING"},
    {RegMgrRetiringCmd, "RegMgrretiringCommand::do_command:Received RegMgrretiring from machine = %s\n",
     "RegMgrretiring", RoleKind::RegionManager, InboundRow::Retiring, nullptr, nullptr, "REGMGR_RETIRING"},
    {CMtimeoutCmd, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", "CMtimeout",
     RoleKind::CentralManager, InboundRow::Timeout, "CM_TIMEOUT: Cannot receive central manager name.\n",
     "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", "CM_TIMEOUT"},
    {RESDtimeoutCmd, "RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n", "RESDtimeout",
     RoleKind::ResourceManager, InboundRow::Timeout, "RESD_TIMEOUT: Cannot receive resource manager name.\n",
     "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n", "RESD_TIMEOUT"},
    {RegMgrTimeoutCmd, "RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = %s\n",
     "RegMgrtimeout", RoleKind::RegionManager, InboundRow::Timeout,
     "RegMgr_TIMEOUT: Cannot receive region manager name.\n",
     "RegMgr_TIMEOUT: Received timeout on region manager \"%s\"\n", "RegMgr_TIMEOUT"},
    {CMnotifyCmd, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", "CMnotify",
     RoleKind::CentralManager, InboundRow::Notify, "CM_NOTIFY: Cannot receive central manager name.\n",
     "CM_NOTIFY: Received new central manager: %s\n", "CM_NOTIFY"},
    {RESDnotifyCmd, "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n", "RESDnotify",
     RoleKind::ResourceManager, InboundRow::Notify, "RESD_NOTIFY: Cannot receive resource manager name.\n",
     "RESD_NOTIFY: Received new resource manager: %s\n", "RESD_NOTIFY"},
    {RegMgrNotifyCmd, "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n",
     "RegMgrnotify", RoleKind::RegionManager, InboundRow::Notify,
     "REGMGR_NOTIFY: Cannot receive region manager name.\n", "REGMGR_NOTIFY: Received new region manager: %s\n",
     "REGMGR_NOTIFY"},
};

const InboundRow* rowOf(int command) {
    for (const InboundRow& r : inbound_rows)
        if (r.command == command) return &r;
    // An unknown command gives null, which do_command takes as nothing to do.
    return nullptr;
}

// Runs fn with the configuration lock held for writing: a read hold of the
// calling thread is given up around it and taken again after.
void underConfigWrite(const std::function<void()>& fn) {
    // The process-wide lock, the same one the read holds are counted on, so the test below and the
    // exchange concern one semaphore.
    Semaphore& lock = QvConfigReadLock::processLock();
    // Remembered before anything is released, because the last step must give back a read hold
    // only to a caller that came with one.
    const bool held = QvConfigReadLock::heldByThisThread(lock) > 0;
    // Waiting for the write lock while keeping our own read hold would block this thread on
    // itself. Between this release and the write lock another thread may change the configuration,
    // so fn should look up list entries and indexes afresh and not rely on ones the caller found
    // earlier. The same holds for the caller after the read lock is taken again.
    if (held) CONFIG_RELEASE_LOCK(lock);
    CONFIG_WRITE_LOCK(lock);
    fn();
    CONFIG_RELEASE_LOCK(lock);
    if (held) CONFIG_READ_LOCK(lock);
}

}  // namespace

// Makes the lock exchange callable from outside, since underConfigWrite itself is local to this
// translation unit.
void withConfigWriteLock(const std::function<void()>& fn) { underConfigWrite(fn); }

// One class serves the heartbeats of all three roles: the command tells them apart, and the socket
// type lets the same message go out as a datagram or over a stream.
FailoverHeartbeatOut::FailoverHeartbeatOut(int command, SocketType type) : OutboundTransAction(command, type) {
    origin(QV_XactMaster);
    destination(QV_XactMaster);
}

FailoverHeartbeatOut::~FailoverHeartbeatOut() = default;

void FailoverHeartbeatOut::do_command() {
    dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", peerName(this));
    // With no stream nothing can be sent, and status_ 0 marks the attempt as failed.
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    // The record is closed without any body: the command alone is the message, and the receiver
    // takes the sender's name from the connection's machine.
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

int FailoverHeartbeatOut::reInit(int) {
    // A datagram that failed goes once more over a stream; a stream
    // heartbeat that failed is lost.
    if (socketType() == SockDgram && peerMachine() != nullptr)
        peerMachine()->queueStreamMaster(new FailoverHeartbeatOut(getCommand(), SockStream));
    // The old transaction is dropped in both cases, since the second try is a transaction of its
    // own. For example, a failed SockDgram heartbeat queues a SockStream one; if that fails too,
    // the socket type no longer matches and nothing more is queued, so the chain ends after two
    // attempts.
    return DEQUEUE;
}

FailoverRequestOut::FailoverRequestOut(int command) : OutboundTransAction(command, SockStream) {
    origin(QV_XactMaster);
    destination(QV_XactMaster);
}

FailoverRequestOut::~FailoverRequestOut() = default;

void FailoverRequestOut::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

// A request that fails is dropped at once and not repeated from here.
int FailoverRequestOut::reInit(int) { return DEQUEUE; }

FailoverRetiringOut::FailoverRetiringOut(int command) : OutboundTransAction(command, SockStream) {
    origin(QV_XactMaster);
    destination(QV_XactMaster);
}

FailoverRetiringOut::~FailoverRetiringOut() = default;

// Sends no body either. The receiver's Retiring branch reads nothing from the stream and treats
// the sender as the host that is stepping down.
void FailoverRetiringOut::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    stream->endofrecord(TRUE);
}

NotifyStreamCommandOut::NotifyStreamCommandOut(RoleKind kind, const string& holder)
    : OutboundTransAction(commandOf(kind), SockStream), kind_(kind), holder_(holder) {
    origin(QV_XactMaster);
}

NotifyStreamCommandOut::~NotifyStreamCommandOut() = default;

// The body is a single string, the holder's name, which the receiver reads back with one route()
// call into name_. Anything added here must be read there in the same order.
void NotifyStreamCommandOut::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!stream->route(holder_)) {
        dprintfx(D_ALWAYS, "%s", cannotSend(kind_));
        return;
    }
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

int NotifyStreamCommandOut::reInit(int) {
    Master* m = Master::theMaster;
    // Shutdown overrides any retries still left, so pending notifications do not hold on while the
    // master ends. With no master object the test is skipped and the retry count alone decides.
    if (m != nullptr && m->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
        return DEQUEUE;
    }
    // The count is tested before it is lowered: with retries_left at 2, successive failures give
    // RETRY, RETRY and then DEQUEUE.
    const int rc = retries_left > 0 ? RETRY : DEQUEUE;
    --retries_left;
    return rc;
}

void NotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

// A null region means the resource manager's notification; otherwise it is the region manager's
// for that region. The reference taken here keeps the region alive until the destructor gives it
// back, however long the transaction stays queued.
VersionNotifyOut::VersionNotifyOut(RoleKind kind, const string& holder, QvRegion* region, Semaphore* barrier)
    : NotifyStreamCommandOut(kind, holder), region_(region), barrier_(barrier) {
    if (region_) region_->get_ref(__PRETTY_FUNCTION__);
}

VersionNotifyOut::~VersionNotifyOut() {
    if (barrier_) {
        dprintfx(D_LOCK, "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n", __PRETTY_FUNCTION__,
                 __LINE__, region_ ? "regmgr_version_sync" : "resd_version_sync", barrier_->state(),
                 barrier_->sharedCount());
        // Posted on destruction and not after sending, so a notification that was dropped also
        // counts for whoever waits on the barrier. Because do_command has finished by then, a
        // version it reported is already recorded when the waiter goes on.
        barrier_->v();
    }
    if (region_) region_->rel_ref(__PRETTY_FUNCTION__);
}

void VersionNotifyOut::do_command() {
    NotifyStreamCommandOut::do_command();
    // Without a barrier nobody is collecting versions, and this behaves as a plain notification.
    if (barrier_ == nullptr || peerMachine() == nullptr) return;
    // The version the peer announced; -1 when it is not known.
    const int v = peerMachine()->getLastKnownVersion();
    if (v == -1) return;
    if (region_)
        region_->oldestRegMgrVersion(v);
    else if (Master::theMaster)
        Master::theMaster->oldestRESDVersion(v);
}

// The command is kept because this one class handles every row of inbound_rows and needs it to
// find its own.
FailoverCommandIn::FailoverCommandIn(QvStream& stream, Machine* machine, int command)
    : InboundTransAction(stream, machine), command_(command) {}

FailoverCommandIn::~FailoverCommandIn() = default;

void FailoverCommandIn::do_command() {
    const InboundRow* row = rowOf(command_);
    Master* m = Master::theMaster;
    if (row == nullptr || m == nullptr) return;
    // The name comes from the connection's machine, not from the message; it is empty when there
    // is no machine.
    string sender = machine ? machine->name() : string();
    if (row->receipt) dprintfx(D_FULLDEBUG, row->receipt, sender.data());
    dprintfx(D_COMMAND, "@@@ %s machine %s\n", row->word, sender.data());
    // May be null; the request and retiring branch tests it before use, and the other branches do
    // not use it.
    FailoverRole* role = m->failoverRole(row->kind);
    // Only writes the log line. It neither returns nor touches status_, so each caller must return
    // by itself.
    auto refuse = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s: Received %s from machine %s, %s. So I will ignore this message\n", row->tag, row->word,
                 sender.data(), why);
    };
    switch (row->what) {
    case InboundRow::Heartbeat:
        if (row->kind == RoleKind::RegionManager) {
            // The sender must be acceptable as manager of this node's own region before its
            // heartbeat counts as a sign of life.
            if (!m->checkRegionManager(m->myRegionName(), sender)) {
                dprintfx(D_ALWAYS,
                         "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the "
                         "region manager for local machine. So I will ignore this message\n",
                         sender.data());
                return;
            }
            m->regmgr_heartbeat(sender);
        } else if (row->kind == RoleKind::CentralManager) {
            m->cm_heartbeat(sender);
        } else {
            m->resd_heartbeat(sender);
        }
        return;
    case InboundRow::Request:
    case InboundRow::Retiring: {
        // The order matters: the null test has to come first, as isCandidate searches the role's
        // own list.
        if (role == nullptr || !role->isCandidate(sender.data())) {
            refuse("which is not a candidate of the role");
            return;
        }
        // The Master methods take a plain char*. The pointer belongs to the local string sender,
        // so it is valid only until this call returns.
        char* s = const_cast<char*>(sender.data());
        if (row->what == InboundRow::Request) {
            if (row->kind == RoleKind::CentralManager) m->cm_request(s);
            else if (row->kind == RoleKind::ResourceManager) m->resd_request(s);
            else m->regmgr_request(s);
        } else {
            if (row->kind == RoleKind::CentralManager) m->cm_retiring(s);
            else if (row->kind == RoleKind::ResourceManager) m->resd_retiring(s);
            else m->regmgr_retiring(s);
        }
        return;
    }
    case InboundRow::Timeout: {
        // A time-out is taken only from this node itself. The test comes before decoding, so a
        // refused message's body is never read.
        if (!m->isLocalHost(sender)) {
            refuse("which is not this node");
            return;
        }
        // The stream has to be switched to reading first, since route() is the same call that the
        // sending side uses to write.
        stream->decode();
        if (!stream->route(name_)) {
            dprintfx(D_ALWAYS, "%s", row->cannot_receive);
            status_ = 0;
            return;
        }
        dprintfx(D_FULLDEBUG, row->received, name_.data());
        if (row->kind == RoleKind::CentralManager) m->cm_timeout(name_);
        else if (row->kind == RoleKind::ResourceManager) m->resd_timeout(name_);
        else m->regmgr_timeout(name_);
        return;
    }
    case InboundRow::Notify:
        // The one kind that leaves the switch; its handling follows below.
        break;
    }
    // A notification. The role's own daemon on this node announces itself
    // (the sender is this host, over the connection): nothing is read.
    const bool local = std::strcmp(sender.data(), HostResolver::localName().data()) == 0;
    if (row->kind == RoleKind::RegionManager) {
        if (local) {
            // The local daemon sends no name, so the sender itself is checked as the would-be
            // region manager before the cluster is told.
            if (m->checkRegionManager(m->myRegionName(), sender)) {
                dprintfx(D_ALWAYS, "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to "
                                   "the cluster.\n");
                m->sendRegMgrnotifications();
            } else {
                dprintfx(D_ALWAYS, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local "
                                   "machine cannot be the region manager for local machine. So I will ginore this "
                                   "notification.\n");
            }
            return;
        }
        stream->decode();
        if (!stream->route(name_)) {
            dprintfx(D_ALWAYS, "%s", row->cannot_receive);
            status_ = 0;
            return;
        }
        // Both the named holder and the sender must be acceptable for this region: if A announces
        // B, A and B each have to pass.
        if (!m->checkRegionManager(m->myRegionName(), name_) || !m->checkRegionManager(m->myRegionName(), sender)) {
            dprintfx(D_ALWAYS, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be "
                               "the region manager for local machine. So I will ignore this notification.\n",
                     name_.data());
            return;
        }
        dprintfx(D_ALWAYS, row->received, name_.data());
        // The role's notify step expects its caller to hold the write lock, because it changes the
        // known holder that other threads read.
        underConfigWrite([&] { m->regmgr_notify(name_); });
        return;
    }
    if (local) {
        if (row->kind == RoleKind::CentralManager) {
            dprintfx(D_FULLDEBUG, "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding "
                                  "notifications to the cluster.\n");
            m->sendCMnotifications();
        } else {
            dprintfx(D_FULLDEBUG, "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding "
                                  "notifications to the cluster.\n");
            m->sendRESDnotifications();
        }
        return;
    }
    stream->decode();
    if (!stream->route(name_)) {
        dprintfx(D_ALWAYS, "%s", row->cannot_receive);
        status_ = 0;
        return;
    }
    // Runs after decoding because the decision needs the sender and the announced name together.
    if (!m->mayNotify(row->kind, sender, name_)) {
        dprintfx(D_ALWAYS, "%s: Received a notification naming %s from machine %s, which cannot send it. So I will "
                           "ignore this notification.\n",
                 row->tag, name_.data(), sender.data());
        return;
    }
    dprintfx(D_ALWAYS, row->received, name_.data());
    // Capturing by reference works because fn is run before underConfigWrite returns, while row, m
    // and name_ still exist.
    underConfigWrite([&] {
        if (row->kind == RoleKind::CentralManager) m->cm_notify(name_);
        else m->resd_notify(name_);
    });
}
