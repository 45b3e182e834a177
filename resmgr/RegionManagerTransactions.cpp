/*
 * Handles what region managers send: heartbeat status, forwarded startd data, a sign of life, and
 * the notice that a manager has taken over a region. The two commands with bulk data only receive
 * the buffer and queue a local transaction, which decodes it into the machine and group records
 * later. The other two work at once under region_config_lock, with machine locks taken inside it.
 * A buffer has one owner at a time, passing from the inbound command to the local transaction and,
 * for startd data, on to the transaction for the central manager.
 */
#include "resmgr/RegionManagerTransactions.h"

#include <cerrno>
#include <ctime>
#include <memory>

#include "config/HeartbeatStatusForm.h"
#include "config/MachineRegions.h"
#include "config/MachineTable.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "job/MachineUpdateAdapterRmEvent.h"
#include "resmgr/ForwardStartdInfoOutboundTransaction.h"
#include "config/MachineLock.h"
#include "fwork/ReportBuffer.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/StubRequests.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The route word a region manager writes its forwarded groups with, and
// the one the central manager reads them with.
constexpr RouteFlag_t FromRegionManager = 0xBC0000E4u;
constexpr RouteFlag_t ToCentralManager = 0xC30000E4u;

// Lets log lines name the peer even when no machine record came with the transaction.
const char* nameOf(Machine* m) { return m ? m->name().data() : "an unknown peer"; }

// The region of a machine ("" for none): its stanza's, else its group's.
string regionOf(const string& machine) { return configuredRegion(machine.data()); }

// The list is copied out of the region first; nameCompare gives 0 for equal names. An empty list
// holds nobody.
bool listedIn(QvRegion* r, const string& host) {
    Vector<string> managers(0, 5);
    r->get_region_mgr_list(managers);
    for (int i = 0; i < managers.size(); ++i)
        if (Machine::nameCompare(managers[i].data(), host.data()) == 0) return true;
    return false;
}

// The heartbeat transaction calls this with the machine's lock held. Without a daemon there is no
// registration list, so no event is made.
void queueAdapterEvent(QvMachine* m) {
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
             m->name().data());
    if (ResMgrDaemon::theResMgr == nullptr) return;
    auto* e = new MachineUpdateAdapterRmEvent();
    e->machine(m);
    ResMgrDaemon::theResMgr->getSchedulerRegistrations().queueLocked(e);
}

}  // namespace

// Returns 0 to let a command through and 1 to refuse it. A place in any one region's manager list
// is enough here, so a command about a particular region still has to check that region itself. A
// null peer or a missing cluster leads straight to the refusal.
int regionManagerFilter(Machine* peer, const char* command) {
    if (peer != nullptr && QvConfig::this_cluster != nullptr) {
        for (const string& name : QvConfigReader::stanzaNames(STANZA_REGION)) {
            QvRegion* r = QvCluster::localRegion(name);
            if (r == nullptr) continue;
            const bool listed = listedIn(r, peer->name());
            // Given back before the result is acted on, so that the early return does not keep the
            // region referenced.
            r->rel_ref(__PRETTY_FUNCTION__);
            if (listed) return 0;
        }
    }
    dprintfx(D_ALWAYS, "%s from %s refused: the machine is in no region's region manager list.\n", command,
             nameOf(peer));
    return 1;
}

void HeartbeatStatusInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The ack tells the sender that the buffer arrived, not that it was applied, since decoding waits
// for the local transaction. A failed receive or ack sets status_ to 0 and queues nothing.
void HeartbeatStatusInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ Heartbeat status from regional manager %s\n", nameOf(machine));
    datum* d = ReportBuffer::receive(
        *stream, machine,
        "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!send_ack(1)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        // Until it is queued the buffer belongs to this method, so the failed ack has to give it
        // back.
        ReportBuffer::discard(d);
        status_ = 0;
        return;
    }
    // The cast gives null for a peer that is no QvMachine; the local transaction then logs an
    // empty origin and still applies the data.
    ResMgrLocalQueue::queue(machine, new HeartbeatStatusLocalTransaction(dynamic_cast<QvMachine*>(machine), d));
}

void ForwardStartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ForwardStartdInfoInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine, "Cannot receive context buffer from region at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND | D_MACHINE, "@@@ ForwardStartdInfo machine received from %s\n", nameOf(machine));
    auto* m = dynamic_cast<ResMgrMachine*>(machine);
    // Done on receipt, before the data is decoded, and only for a peer that has a ResMgrMachine
    // record. The buffer is queued in either case.
    if (m && ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->region_manager_update(m);
    ResMgrLocalQueue::queue(machine, new ForwardStartdInfoLocalTransaction(m, d));
}

void RegMgrInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Answers 1 when the sender is the active manager of its own region and is flagged up, and -1
// otherwise. The facts are copied into locals under the locks, so the logging and the ack below
// run without holding them.
void RegMgrInfoInboundTransaction::do_command() {
    static const char* const fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND, "@@@ RegMgrInfo machine %s\n", nameOf(machine));
    if (!StubRequests::skipRequest(*stream)) {
        status_ = 0;
        return;
    }
    auto* m = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    string region, active;
    bool marked_down = true;
    if (m != nullptr && d != nullptr) {
        // The region lock comes before the machine lock, the same order as in RegMgrNotifyCommand;
        // taking them the other way round in one place could deadlock.
        WRITE_LOCK(d->region_config_lock, fn);
        lockMachine(m, fn);
        region = regionOf(m->name());
        marked_down = !m->isSet(ResMgrMachine::REGMGR_UP);
        // Only a manager flagged up gets a new time stamp. One marked down keeps its old stamp and
        // is answered with -1; this command does not raise the flag again, RegMgrNotifyCommand
        // does.
        if (!marked_down) {
            dprintfx(D_FULLDEBUG, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                     m->name().data());
            m->set_regmgr_time_stamp(static_cast<int>(time(nullptr)));
        } else {
            dprintfx(D_ALWAYS,
                     "REGION_MGR_UPDATE: bad state! the machine %s was marked DOWN. Will send negative ack to "
                     "recover.\n",
                     m->name().data());
        }
        unlockMachine(m, fn);
        if (QvRegion* r = QvCluster::localRegion(region)) {
            r->get_activeRegMgr(active);
            r->rel_ref(fn);
        }
        RELEASE_LOCK(d->region_config_lock, fn);
    }
    int answer = 1;
    if (m == nullptr || Machine::nameCompare(active.data(), m->name().data()) != 0) {
        dprintfx(D_ALWAYS, "%s: Received transaction from %s, but %s is the active region manager for region %s.\n",
                 fn, nameOf(machine), active.data(), region.data());
        answer = -1;
    } else if (marked_down) {
        dprintfx(D_ALWAYS,
                 "%s: Received transaction from %s for region %s, but the region manager is marked down on that "
                 "machine.\n",
                 fn, nameOf(machine), region.data());
        answer = -1;
    }
    // Peers of 230, 231 and below 223 read no answer.
    const int version = StubRequests::peerVersion(machine);
    // Versions 225 and 232 are answered, for example, while 222, 230 and 231 are not. For those,
    // status_ stays as it was and a refusal shows only in the log.
    if (version > 231 || (version >= 223 && version <= 229)) {
        stream->encode();
        status_ = send_ack(answer);
        if (!status_)
            dprintfx(D_ALWAYS, "%s: Could not send acknowledgement to region manager on %s, errno=%d.\n", fn,
                     nameOf(machine), errno);
    }
}

void RegMgrNotifyCommand::set_thread_control() { Thread::loseControl(); }

// Makes the sender the active manager of the region it names, takes over the heartbeat settings it
// sent, and restarts the heartbeat state of that region's adapters. The region changes under
// region_config_lock; the walk over the machines comes after that lock is released.
void RegMgrNotifyCommand::do_command() {
    static const char* const fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND, "@@@ RegMgrNotifyCommand\n");
    // Daemons speak IPv4 among themselves here.
    const SocketFamily family = AfInet;
    // The message is decoded into a temporary region, so the configured one changes only in what
    // is copied below: interval, retries and active manager.
    std::unique_ptr<QvRegion> received(new QvRegion());
    Element* into = received.get();
    stream->decode();
    status_ = Element::route_decode(*stream, into);
    if (!status_) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n", nameOf(machine));
        return;
    }
    string name;
    received->get_name(name);
    region = name;
    dprintfx(D_FULLDEBUG, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n", nameOf(machine),
             name.data());
    auto* sender = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (sender == nullptr || d == nullptr) return;

    WRITE_LOCK(d->region_config_lock, fn);
    QvRegion* r = QvCluster::localRegion(name);
    if (r == nullptr) {
        dprintfx(D_ALWAYS,
                 "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
                 "definition for %s on Resource Manager machine.\n",
                 sender->name().data(), name.data());
        RELEASE_LOCK(d->region_config_lock, fn);
        return;
    }
    // Being a manager of some region is not enough: a machine listed for region A that names
    // region B is turned away here. Each early return from here on must give back both the
    // region's reference and the lock.
    if (!listedIn(r, sender->name())) {
        dprintfx(D_ALWAYS, "RegMgrNotifyCmd from %s refused: the machine is not a region manager of region %s.\n",
                 sender->name().data(), name.data());
        r->rel_ref(fn);
        RELEASE_LOCK(d->region_config_lock, fn);
        return;
    }
    const int interval = received->get_adapterHeartbeatInterval();
    const int retries = received->get_adapterHeartbeatRetries();
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
             name.data(), interval, retries);
    r->set_adapterHeartbeatInterval(interval);
    r->set_adapterHeartbeatRetries(retries);
    // Set ahead of the test on the primary, so the name read back below is the sender's. That test
    // therefore asks whether the sender is the primary and already flagged up.
    r->set_activeRegMgr(sender->name());

    string active;
    r->get_activeRegMgr(active);
    Vector<string> managers(0, 5);
    r->get_region_mgr_list(managers);
    // The first name in the region's list counts as the primary; with an empty list the name is
    // empty and no machine is looked up.
    const string primary = managers.size() > 0 ? managers[0] : string("");
    bool primary_up = false;
    // A primary without a record counts as down.
    if (QvMachine* p = primary.length() > 0 ? QvMachine::find_machine(primary.data()) : nullptr) {
        primary_up = (p->status_flags & ResMgrMachine::REGMGR_UP) != 0;
        p->rel_ref(fn);
    }
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: qvregion(%s:%p) active region mgr(%s), primary region mgr(%s), primary status is %s\n",
             name.data(), static_cast<void*>(r), active.data(), primary.data(), primary_up ? "UP" : "DOWN");
    // Take managers {a, b}. A notice from b makes b active, which differs from a, so b is flagged
    // up. A notice from a while a is down flags a up. Another from a is then spurious: its flag
    // and time stamp stay, but the settings above were taken over and the adapters below are still
    // reset.
    if (Machine::nameCompare(active.data(), primary.data()) == 0 && primary_up) {
        dprintfx(D_FULLDEBUG,
                 "REGION_MGR_NOTIFY: region %s: Spurious notification received from %s while active region manager "
                 "%s is UP.\n",
                 name.data(), sender->name().data(), active.data());
    } else {
        // The flag and the time stamp change together under the machine's lock, so that RegMgrInfo
        // does not find the flag up with an old stamp.
        lockMachine(sender, fn);
        sender->setFlag(ResMgrMachine::REGMGR_UP);
        sender->set_regmgr_time_stamp(static_cast<int>(time(nullptr)));
        unlockMachine(sender, fn);
        r->set_activeRegMgr(sender->name());
        dprintfx(D_FULLDEBUG,
                 "REGION_MGR_NOTIFY: region (%s:%p) adapter_heartbeat_interval is %d, adapter_heartbeat_retries is "
                 "%d, active region manager %s is now UP.\n",
                 name.data(), static_cast<void*>(r), r->get_adapterHeartbeatInterval(),
                 r->get_adapterHeartbeatRetries(), sender->name().data());
    }
    // Released before the walk, which takes the lock of one machine after another and needs only
    // the local copy of the region's name.
    RELEASE_LOCK(d->region_config_lock, fn);
    r->rel_ref(fn);
    received.reset();

    // The region's adapters start again from an unknown heartbeat.
    auto reset = [family](QvAdapter* a) {
        // An adapter without an address or netmask of this family is left as it is. For the others
        // the heartbeat value is set first, and the connection status is then evaluated with it in
        // place.
        if (a->interfaceAddress(family).length() == 0 || a->interfaceNetmask(family).length() == 0) return;
        a->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
        a->evaluateAdapterConnectionStatus();
    };
    MachineTable::traverse([&](Machine* each) {
        auto* m = dynamic_cast<QvMachine*>(each);
        if (m == nullptr || !m->isCurrent()) return;
        // A shared lock is enough to find the machine's region. The exclusive one is taken only
        // for machines that turn out to be in it.
        lockMachineShared(m, fn);
        const bool here = regionOf(m->name()) == name;
        unlockMachine(m, fn);
        if (!here) return;
        lockMachine(m, fn);
        QvAdapterList::cursor_t c = nullptr;
        for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c)) {
            // An aggregate is not reset itself; the adapters it manages are. The type test is what
            // makes the static_cast below valid.
            if (a->isKindOf(QV_AggregateAdapterType)) {
                QvAdapterList& managed = static_cast<QvAggregateAdapter*>(a)->managedAdapters();
                QvAdapterList::cursor_t mc = nullptr;
                for (QvAdapter* ma = managed.next(mc); ma != nullptr; ma = managed.next(mc)) reset(ma);
            } else {
                reset(a);
            }
        }
        unlockMachine(m, fn);
    });
}

// Takes over the buffer; the machine is used only for its name in the log and may be null.
HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(QvMachine* m, datum* buffer)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream), originMachine(m), data(buffer) {}

HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void HeartbeatStatusLocalTransaction::set_thread_control() { Thread::loseControl(); }

// The machines are read in the heartbeat status form only.
SimpleVector<int>* HeartbeatStatusLocalTransaction::specificationVector() {
    return HeartbeatStatusForm::specifications();
}

// The buffer holds a count, then a name and a machine context for each machine, decoded straight
// into the live record. A failed read ends the loop, because the place where the next name starts
// is then lost; machines already read keep their new values.
void HeartbeatStatusLocalTransaction::do_command() {
    static const char* const fn = __PRETTY_FUNCTION__;
    const char* origin = originMachine ? originMachine->name().data() : "";
    dprintfx(D_COMMAND, "@@@ Heartbeat status local transaction %s\n", origin);
    if (data == nullptr) return;
    {
        // The stream reads from the buffer, so it lives in a block of its own that ends before the
        // bytes are released below.
        QvStream in(data, XDR_DECODE);
        in.idleState(0);
        in.routeFlag(HeartbeatStatusForm::RouteWord);
        int count = 0;
        if (!in.route(count)) {
            dprintfx(D_ALWAYS,
                     "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
                     "%s.\n",
                     origin);
        } else {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
                     count, origin);
            // A count beyond what the buffer holds stops at the first name
            // that is not there.
            for (int i = 0; i < count; ++i) {
                string name;
                if (!in.route(name)) {
                    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n",
                             i);
                    break;
                }
                QvMachine* m = QvMachine::find_machine(name.data());
                dprintfx(D_COMMAND, "@@@ Heartbeat status for machine %s\n", name.data());
                if (m == nullptr) {
                    // Read into a record of nobody's, so that the next name is found.
                    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: machine %s is not known here; its status is "
                                       "read and dropped.\n",
                             name.data());
                    std::unique_ptr<QvMachine> scratch(new QvMachine());
                    Element* e = scratch.get();
                    if (!in.route(e)) {
                        dprintfx(D_ALWAYS,
                                 "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional "
                                 "manager %s. Number of machines %d\n",
                                 i, origin, count);
                        break;
                    }
                    continue;
                }
                // Held over both the decoding and the correction of the state that follows, so
                // that others who take the lock do not see a suspended machine as Down in between.
                lockMachine(m, fn);
                Element* e = m;
                if (!in.route(e)) {
                    dprintfx(D_ALWAYS,
                             "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager "
                             "%s. Number of machines %d\n",
                             i, origin, count);
                    unlockMachine(m, fn);
                    m->rel_ref(fn);
                    break;
                }
                dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.data());
                // A machine that is not Down has its adapter update announced. For one that is
                // Down, the power state decides whether the silence is expected or the startd has
                // failed.
                if (m->startd_state() != "Down") {
                    queueAdapterEvent(m);
                } else {
                    const PowerStates ps = m->PowerFlags();
                    // With PowerAutoS3 and STARTD_UP set, a reported Down becomes Idle; without
                    // STARTD_UP it stays Down. In both cases startd_down is not called, as it is
                    // for a machine in a power state not listed here.
                    if (ps == PowerAutoS3 || ps == PowerManualS3 || ps == PowerStateW2S || ps == PowerStateS2W) {
                        // Suspended or on its way: its startd has not failed.
                        if (m->status_flags & ResMgrMachine::STARTD_UP) {
                            dprintfx(D_FULLDEBUG, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", fn,
                                     m->name().data(), static_cast<int>(ps));
                            m->set_startd_state("Idle");
                        }
                    } else if (auto* rm = dynamic_cast<ResMgrMachine*>(m)) {
                        rm->startd_down();
                    }
                }
                unlockMachine(m, fn);
                // The lookup's reference is given back only after the unlock, so that the record
                // cannot go away while its lock is held.
                m->rel_ref(fn);
            }
        }
    }
    ReportBuffer::releaseBytes(data);
}

// Takes over the buffer; do_command passes it on or discards it, and clears the pointer when it
// does.
ForwardStartdInfoLocalTransaction::ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), resmgr_machine(m), data(buffer) {}

// Its work hands the buffer on; one that never ran still gives it back.
ForwardStartdInfoLocalTransaction::~ForwardStartdInfoLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void ForwardStartdInfoLocalTransaction::set_thread_control() { Thread::loseControl(); }

// Applies the forwarded groups to the records here, then sends them to the central manager. With
// _s3_support the groups are encoded anew from the updated records; without it the received buffer
// goes out as it came.
void ForwardStartdInfoLocalTransaction::do_command() {
    static const char* const fn = __PRETTY_FUNCTION__;
    if (data == nullptr) return;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    datum* outgoing = nullptr;
    if (d != nullptr && d->_s3_support) {
        auto* out = new datum();
        // This transaction is the thread's while the groups are encoded:
        // with the central manager's route word the machines' enableRoute
        // writes only changed, active, reported machines.
        origin(QV_XactResd);
        destination(QV_XactCM);
        int ok;
        {
            // The block ends the stream before its buffer is discarded or handed on.
            QvStream in(data, XDR_DECODE);
            in.idleState(0);
            in.routeFlag(FromRegionManager);
            ok = forwardedstartdInfo(in, this, *out);
        }
        // Exactly one of the two buffers survives: the new one when all of it was encoded, else
        // the received one, so the central manager still gets the data. Clearing data afterwards
        // keeps the destructor from freeing what outgoing now holds.
        if (ok) {
            ReportBuffer::discard(data);
            outgoing = out;
        } else {
            dprintfx(D_ALWAYS,
                     "forwardedstartdInfo failed to decode/encode machine groups, send data from regmgr to CM.\n");
            ReportBuffer::discard(out);
            outgoing = data;
        }
        data = nullptr;
    } else {
        {
            QvStream in(data, XDR_DECODE);
            in.idleState(0);
            in.routeFlag(FromRegionManager);
            // This form only applies the groups. If it stops early, the received buffer is still
            // sent on below.
            forwardedstartdInfo(in);
        }
        outgoing = data;
        data = nullptr;
    }
    dprintfx(D_FULLDEBUG, "%s: Forwarding startd version to schedd daemons.\n", fn);
    if (d != nullptr) {
        Vector<ResMgrMachine*> none(0, 5);
        d->forwardStartdUpdateInfoToSchedd(none, 1);
    }
    dprintfx(D_FULLDEBUG | D_MACHINE, "%s: Forwarding startd update info to central manager daemon.\n", fn);
    // Without a daemon there is no queue to take the buffer, so it is given back here. Otherwise
    // the outbound transaction takes it over.
    if (d == nullptr) {
        ReportBuffer::discard(outgoing);
        return;
    }
    OutboundTransAction* t = new ForwardStartdInfoOutboundTransaction(outgoing);
    // Without a central manager the transaction is released with its buffer.
    d->queueCollector(t);
}

namespace {

// The group of that name here, referenced, or null.
QvMachineGroup* findGroup(const string& name) {
    return dynamic_cast<QvMachineGroup*>(QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, name.data()));
}

// A group of that name for data nobody here knew, referenced; decoded
// into, applied and released.
int applyUnknownGroup(QvStream& in, const string& name) {
    dprintfx(D_ALWAYS, "ForwardStartdInfo: machine group %s not found.\n", name.data());
    auto* g = new QvMachineGroup(name.data());
    g->get_ref(__PRETTY_FUNCTION__);
    Element* e = g;
    // Needed even for a group nobody knows: decoding it is what moves the stream on to the next
    // name. A failure is passed back so that the caller stops reading.
    const int ok = in.route(e);
    if (!ok) dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.data());
    g->rel_ref(__PRETTY_FUNCTION__);
    return ok;
}

// Decodes a known group under its lock; the lock stays held on success.
int decodeKnownGroup(QvStream& in, QvMachineGroup* g, const string& name) {
    WRITE_LOCK(g->objectLock(), name.data());
    Element* e = g;
    if (in.route(e)) return 1;
    dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.data());
    // After a failure the caller has only the reference left to give back, not the lock.
    RELEASE_LOCK(g->objectLock(), name.data());
    return 0;
}

// The closing END arrives as an ordinary name with result 1, and the callers test for it. 0 means
// that the stream could not give a name.
int nextGroupName(QvStream& in, string& name) {
    if (in.route(name)) return 1;
    dprintfx(D_ALWAYS, "Unable to decode machine group name.\n");
    return 0;
}

// Declared ahead for the wrapper below, which cleans up after it.
int forwardGroups(QvStream& in, TransAction* tx, datum& out);

// Frees the bytes but not the datum itself. With the pointer and size reset, a second call finds
// nothing to free.
void emptyBuffer(datum& d) {
    if (d.dptr != nullptr) ReportBuffer::releaseBytes(&d);
    d.dptr = nullptr;
    d.dsize = 0;
}

}  // namespace

// Reads name and group in turn until END: a buffer of A, A's group, END makes one round. A failed
// read returns at once, and groups applied before it stay applied.
void forwardedstartdInfo(QvStream& in) {
    string name;
    if (!nextGroupName(in, name)) return;
    while (name != "END") {
        QvMachineGroup* g = findGroup(name);
        dprintfx(D_MACHINE_REF | D_MACHINE, "%s: Receiving machine group %s.\n", __PRETTY_FUNCTION__, name.data());
        if (g == nullptr) {
            if (!applyUnknownGroup(in, name)) return;
        } else {
            const int ok = decodeKnownGroup(in, g, name);
            // Unlocked before the reference is dropped, since the lock is part of the group. On
            // failure decodeKnownGroup has released it already.
            if (ok) RELEASE_LOCK(g->objectLock(), name.data());
            g->rel_ref(__PRETTY_FUNCTION__);
            if (!ok) return;
        }
        if (!nextGroupName(in, name)) return;
    }
}

// Whatever out held before is freed first. The caller gets either a whole encoded buffer with a
// non-zero result, or an empty datum and 0.
int forwardedstartdInfo(QvStream& in, TransAction* tx, datum& out) {
    emptyBuffer(out);
    const int ok = forwardGroups(in, tx, out);
    // The encoding stream was local to forwardGroups and is gone by now, so nothing still writes
    // to the bytes freed here.
    if (!ok) emptyBuffer(out);
    return ok;
}

namespace {

// The work of the re-encoding form; out is emptied by the caller when it
// does not hold a whole buffer.
int forwardGroups(QvStream& in, TransAction* tx, datum& out) {
    QvStream os(&out, XDR_ENCODE);
    os.routeFlag(ToCentralManager);
    // Goes false at the first group that cannot be encoded, but the loop goes on so that the
    // remaining groups are still applied here. The result is then 0 and the partial output is
    // dropped.
    bool encoding = true;
    string name;
    if (!nextGroupName(in, name)) return 0;
    while (name != "END") {
        dprintfx(D_MACHINE_REF, "Receiving machine group %s.\n", name.data());
        QvMachineGroup* g = findGroup(name);
        if (g == nullptr) {
            // Applied, but the central manager hears only of groups known here.
            if (!applyUnknownGroup(in, name)) return 0;
        } else {
            if (!decodeKnownGroup(in, g, name)) {
                g->rel_ref(__PRETTY_FUNCTION__);
                return 0;
            }
            if (encoding) {
                // While the group is encoded the thread's current transaction is tx, whose route
                // is what the machines go by in choosing what to write. The previous one is put
                // back whether or not the writes succeed, and a thread without a Thread object
                // skips the exchange.
                Thread* self = Thread::getThread();
                TransAction* previous = self ? self->transaction : nullptr;
                if (self) self->transaction = tx;
                string written = name;
                Element* e = g;
                // The group's lock is still held from decodeKnownGroup, so no other holder of that
                // lock can change the group between its decoding and its encoding.
                const bool name_ok = os.route(written) != 0;
                if (name_ok) dprintfx(D_FULLDEBUG, "FORWARD_STARTD_INFO: Buffer machine group name %s successfully.\n",
                                      name.data());
                // The group is written only after its name went out, since the reader expects them
                // in pairs.
                const bool group_ok = name_ok && os.route(e) != 0;
                if (group_ok) dprintfx(D_FULLDEBUG, "FORWARD_STARTD_INFO: Buffer machine group successfully.\n");
                if (self) self->transaction = previous;
                if (!group_ok) {
                    dprintfx(D_ALWAYS, name_ok ? "FORWARD_STARTD_INFO: Failed to buffer QvMachineGroup.\n"
                                               : "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n");
                    dprintfx(D_ALWAYS, "Unable to encode machine group %s.\n", name.data());
                    encoding = false;
                }
            }
            RELEASE_LOCK(g->objectLock(), name.data());
            g->rel_ref(__PRETTY_FUNCTION__);
        }
        // A buffer that breaks off before END fails as a whole, even when each group so far was
        // encoded.
        if (!nextGroupName(in, name)) return 0;
    }
    if (!encoding) return 0;
    string end("END");
    // The output closes with the same END mark as the input, so that its reader knows where the
    // groups stop.
    if (!os.route(end)) {
        dprintfx(D_ALWAYS, "Unable to buffer END.\n");
        return 0;
    }
    // Flushed after END and before the stream goes out of scope, because the caller uses out once
    // this method has returned.
    os.xdrbuf_flush();
    os.routeFlag(0);
    return 1;
}

}  // namespace
