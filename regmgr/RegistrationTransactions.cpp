/*
 * Carries the region manager's exchanges with its node's master and the resource manager. An
 * announcement sends the region object, a sign of life may be answered with a request to announce
 * again, and a forward encodes the region's machine groups into memory before sending them as one
 * block. An inbound notice switches to another resource manager and starts the announcement anew.
 * The forward and RegMgrMachine::enableRoute() work together through the running thread's
 * transaction, and change bits are cleared only after a complete send.
 */
#include "regmgr/RegistrationTransactions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "regmgr/ConfigReadHold.h"
#include "regmgr/EnergyTransactions.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"


namespace {

// Gives an empty string for a missing peer, so the result can always be passed to a %s. The
// pointer is into the machine's own name and must not outlive it.
const char* peerName(const OutboundTransAction& t) {
    Machine* m = t.peerMachine();
    return m != nullptr ? m->name().data() : "";
}

// The region's machine groups in name order, each with a reference for the
// caller.
std::vector<QvMachineGroup*> regionGroups(const string& region) {
    std::vector<string> names = QvConfigReader::stanzaNames(STANZA_MACHINE_GROUP);
    std::sort(names.begin(), names.end(),
              [](const string& a, const string& b) { return std::strcmp(a.data(), b.data()) < 0; });
    std::vector<QvMachineGroup*> out;
    for (const string& n : names) {
        auto values = QvConfigReader::stanzaValues(STANZA_MACHINE_GROUP, n.data());
        // The region is checked on the raw stanza values first, so no reference is taken on groups
        // of other regions.
        if (!values || values->getString("region") != region) continue;
        QvConfig* c = QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, n.data());
        // The reference from find_stanza() passes to the caller with the list; an object of
        // another type is not listed, so its reference is given back at once.
        if (auto* g = dynamic_cast<QvMachineGroup*>(c)) out.push_back(g);
        else if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
    }
    return out;
}

}  // namespace

bool isResourceManagerHost(const string& host) {
    const CentralRoles roles = QvNetProcess::centralRoles();
    for (const string& r : roles.resd_list)
        if (Machine::nameCompare(r.data(), host.data()) == 0) return true;
    return false;
}

RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream) {
    origin(QV_XactRegMgr);
    destination(QV_XactMaster);
}

// Gives up the control token, so that waiting for the peer does not hold up threads that need it.
void RegMgrNotifyOutboundTransAction::set_thread_control() { Thread::loseControl(); }

void RegMgrNotifyOutboundTransAction::do_command() {
    stream->encode();
    status_ = stream->endofrecord(TRUE);
}

RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
}

void RegMgrnotifyRESDOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void RegMgrnotifyRESDOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND, "RegMgrnotifyRESDOutboundTransaction\n");
    const string region = RegMgrDaemon::ownRegion();
    QvRegion* r = QvCluster::localRegion(region);
    if (r == nullptr) return;
    dprintfx(D_FULLDEBUG, "%s: notify resource manager %s that %s is the manager of region %s\n", fn,
             peerName(*this), HostResolver::localName().data(), region.data());
    stream->encode();
    Element* e = r;
    status_ = stream->route(e);
    // The region is needed only for the encoding. Releasing it before the status test covers both
    // the failing and the successful path.
    r->rel_ref(fn);
    if (!status_) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send QvRegion object.\n");
        return;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
        return;
    }
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // Reached only when the whole announcement went out. Version 230 is the first to qualify. The
    // flag is set before the request is queued, so it is already in place when the request runs.
    if (d != nullptr && remoteVersion() > 229) {
        WRITE_LOCK(d->energy_lock, "energy lock");
        d->prepareEnergyData = true;
        RELEASE_LOCK(d->energy_lock, "energy lock");
        d->queueResourceManager(new GetEnergyCoefficientsOutboundTransaction());
    }
}

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction()
    : OutboundTransAction(RegmgrInfoTransaction, SockStream) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
}

void RegMgrInfoOutboundTransAction::set_thread_control() { Thread::loseControl(); }

void RegMgrInfoOutboundTransAction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    // Starting at 1 makes a resource manager that sends no answer count as one that knows this
    // region manager.
    int ack = 1;
    stream->encode();
    status_ = stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to resource manager.\n", fn);
        return;
    }
    Machine* rm = peerMachine();
    const int version = rm != nullptr ? rm->getLastKnownVersion() : remoteVersion();
    // Versions 229 and 232 answer, 230 and 231 do not. Reading from one that does not answer would
    // wait for an int that is never sent.
    if (answers(version)) {
        status_ = receive_ack(ack);
        if (!status_) {
            dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from resource manager.\n", fn);
            return;
        }
    }
    if (ack == -1) {
        dprintfx(D_ALWAYS,
                 "%s: The resource manager does not recognize this region manager. Initiating a RegMgrNotify "
                 "transaction.\n",
                 fn);
        if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) {
            // A resource manager that lost the region learns every machine
            // again with the next forward.
            d->refreshStartdInfo();
            d->queueRegionNotify();
        }
    }
}

// buf_stream keeps the address of data and encodes into it, so the two must live together in this
// object.
ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction()
    : WaitCountedOutboundTransAction(Command, SockStream), buf_stream(&data, XDR_ENCODE) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
}

ForwardStartdInfoOutboundTransaction::~ForwardStartdInfoOutboundTransaction() {
    std::free(data.dptr);
    data = datum{};
}

void ForwardStartdInfoOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// A function-local static is created on first use, even with several threads arriving at once, and
// is the same lock for every caller.
Semaphore& ForwardStartdInfoOutboundTransaction::machineGroupSync() {
    static Semaphore sync{1, 0, Semaphore::SEM_DEFAULT};
    return sync;
}

// The bits are copied at the moment of routing, so that a change arriving later can be told apart
// from what was sent.
void ForwardStartdInfoOutboundTransaction::noteRouted(RegMgrMachine* m) {
    routed_.emplace_back(m, m->changeBits().snapshot());
}

// Works in two phases: everything is encoded into memory under the locks, then the finished bytes
// are sent without them. A slow resource manager therefore does not block configuration writers or
// users of the machine groups.
void ForwardStartdInfoOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    Thread* self = Thread::getThread();
    Machine* previous = self != nullptr ? self->remoteMachine : nullptr;
    // While the buffer is encoded, the thread's remoteMachine names the receiver of the report.
    // Each way out of the encoding phase must call restore(), or the thread would keep the wrong
    // peer.
    if (self != nullptr) self->remoteMachine = peerMachine();
    auto restore = [&]() {
        if (self != nullptr) self->remoteMachine = previous;
    };
    // The same object runs again on a retry, so the bytes and the noted machines of the previous
    // attempt have to go first.
    std::free(data.dptr);
    data = datum{};
    routed_.clear();
    dprintfx(D_DAEMON | D_MACHINE, "FORWARD_STARTD_INFO: Preparing startd info buffer to send to resource manager.\n");
    // The buffer is built from the machine records and their adapter
    // lists; the hold goes before the bytes are sent.
    std::optional<ConfigReadHold> config(std::in_place, fn);
    // The buffer stream gets the transaction's flag for the encoding only; enableRoute() tests the
    // flag on the transaction itself.
    buf_stream.routeFlag(routeFlag());
    buf_stream.encode();

    const string region = RegMgrDaemon::ownRegion();
    Semaphore& sync = machineGroupSync();
    READ_LOCK(sync, "QvMachineGroupSync");
    std::vector<QvMachineGroup*> groups = regionGroups(region);
    const char* failure = nullptr;
    for (QvMachineGroup* g : groups) {
        string name = g->name();
        if (!buf_stream.route(name)) {
            failure = "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n";
            break;
        }
        dprintfx(D_FULLDEBUG, "FORWARD_STARTD_INFO: Buffer machine group name %s success.\n", name.data());
        dprintfx(D_MACHINE, "%s: Routing machine group %s into buffer.\n", fn, name.data());
        // The group's encoding takes its own lock while it lists the members.
        Element* e = g;
        if (!buf_stream.route(e)) {
            failure = "FORWARD_STARTD_INFO: Failed to buffer QvMachineGroup.\n";
            break;
        }
    }
    // Also reached after a break, so the references taken by regionGroups() are returned on
    // failure too.
    for (QvMachineGroup* g : groups) g->rel_ref(fn);
    RELEASE_LOCK(sync, "QvMachineGroupSync");
    // Marks the end of the name and group pairs. A region without groups still sends this one
    // word.
    string end = "END";
    if (failure == nullptr && !buf_stream.route(end)) failure = "FORWARD_STARTD_INFO: Failed to buffer END.\n";
    // The configuration hold needs no release here, since the optional lets it go on return.
    // status_ 0 marks the attempt as failed, and nothing has been sent yet.
    if (failure != nullptr) {
        dprintfx(D_ALWAYS, "%s", failure);
        buf_stream.routeFlag(0);
        restore();
        status_ = 0;
        return;
    }
    // Completes the encoding, so it has to come before data is sent.
    buf_stream.xdrbuf_flush();
    buf_stream.routeFlag(0);
    restore();
    config.reset();

    stream->encode();
    status_ = stream->route(&data);
    if (!status_) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
        return;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
        return;
    }
    // Only the copied bits are cleared. If bits 1 and 3 were sent and bit 5 was set meanwhile, bit
    // 5 stays for the next forward. The failure returns above skip this, so no change is lost.
    for (auto& [m, sent] : routed_) m->changeBits().clearBits(sent);
    routed_.clear();
}

// From 3, the first failure leaves 2 and the second leaves 1, both retried; the third leaves 0 and
// the transaction is dequeued. refreshStartdInfo() is called even on the last one, for the benefit
// of a later forward.
int ForwardStartdInfoOutboundTransaction::reInit(int /*attempt*/) {
    --_retries;
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) d->refreshStartdInfo();
    return _retries > 0 ? RETRY : DEQUEUE;
}


// Returns 1 for a missing machine or any name other than this host's, and 0 for the local master.
int RESDnotifyInboundTransaction::commandFilter() {
    // Only this node's own master names the resource manager.
    if (machine == nullptr || Machine::nameCompare(machine->name().data(), HostResolver::localName().data()) != 0) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Ignored from %s, which is not this node's master.\n",
                 machine != nullptr ? machine->name().data() : "an unknown peer");
        return 1;
    }
    return 0;
}

void RESDnotifyInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ RESDnotifyInboundTransaction\n");
    stream->decode();
    if (!stream->route(resource_manager)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
        status_ = 0;
        return;
    }
    dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", resource_manager.data());
    if (!isResourceManagerHost(resource_manager)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: %s is not a resource manager of the cluster; ignored.\n",
                 resource_manager.data());
        return;
    }
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (d == nullptr) return;
    // The swap acts on this thread's own hold; the write lock is waited
    // for without the control token, which its readers may need to finish.
    Semaphore& lock = QvConfigReadLock::processLock();
    // A thread that waited for the write lock while keeping its own read hold would wait for
    // itself, so the hold is given up first and remembered.
    const bool had_read = QvConfigReadLock::heldByThisThread(lock) > 0;
    if (had_read) CONFIG_RELEASE_LOCK(lock);
    Thread::loseControl();
    CONFIG_WRITE_LOCK(lock);
    Thread::gainControl();
    d->resdChange(resource_manager);
    CONFIG_RELEASE_LOCK(lock);
    // The read hold is taken again only if there was one, so the caller finds its hold as it left
    // it.
    if (had_read) {
        Thread::loseControl();
        CONFIG_READ_LOCK(lock);
        Thread::gainControl();
    }
    // Queued after the change, and the announcement ahead of the sign of life: a resource manager
    // that does not yet know the region would answer the latter with -1 and cause a second
    // announcement.
    d->queueRegionNotify();
    d->queueResourceManager(new RegMgrInfoOutboundTransAction());
    // Every interface is reported anew with its next heartbeat.
    RegMgrAdapter::resetAllAdaptersHeartbeatStatus();
}
