/*
 * Applies what the startds report to their machine records and to the set of adapters watched for
 * heartbeats. For a buffered report the inbound handler just receives the bytes and queues a local
 * transaction, which takes over the buffer, has it decoded into the record and then updates the
 * region data. Adapter status and removal work on the record directly from the connection.
 * Handlers set status_ to 0 when receiving fails, while a decode that fails later is logged or
 * counted. The local transactions take ConfigReadHold before any machine lock, and that order has
 * to stay.
 */
#include "regmgr/StartdReportTransactions.h"

#include <ctime>

#include "config/MachineLock.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/ReportBuffer.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransActionCounter.h"
#include "regmgr/ConfigReadHold.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

const char* nameOf(Machine* m) { return m != nullptr ? m->name().data() : "an unknown peer"; }

// Hands t to m's local queue; a sender without a machine record of ours
// gets nothing queued.
void queueOn(Machine* m, OutboundTransAction* t) {
    auto* q = dynamic_cast<QvMachine*>(m);
    if (q == nullptr) {
        // Nobody else holds the unqueued transaction: taking one reference and dropping it lets it
        // go, and its destructor discards a buffer it owns.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return;
    }
    q->queueLocal(t);
}

// A report applied later that failed counts as its sender's failure.
void countFailure(Machine* m) {
    if (m != nullptr) m->transactionCounter().incrData(FAILED_IN_TRANSACTIONS);
}

int now() {
    // Read once into c, so that the null test and the call use the same function.
    time_t (*c)() = RegMgrDaemon::clock;
    return static_cast<int>(c != nullptr ? c() : time(nullptr));
}

}  // namespace

void StartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdInfoInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine, "Cannot receive context buffer from startd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND | D_MACHINE, "@@@ StartdInfo machine %s\n", nameOf(machine));
    // For a machine that is not a RegMgrMachine this cast passes null: the transaction is still
    // queued, but its do_command returns at once and the destructor discards the buffer.
    queueOn(machine, new StartdInfoLocalTransaction(dynamic_cast<RegMgrMachine*>(machine), d));
}

void StartdShutdownCommand::do_command() {
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ StartdShutdown machine %s\n", nameOf(machine));
    queueOn(machine, new StartdShutdownLocalTransaction(dynamic_cast<RegMgrMachine*>(machine)));
}

void SendAllAdaptersInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ SendAllAdaptersInboundTransaction\n");
    datum* d = ReportBuffer::receive(*stream, machine,
                                     "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    queueOn(machine, new SendAllAdaptersLocalTransaction(dynamic_cast<RegMgrMachine*>(machine), d));
}

// With global control given up, the machine lock taken in do_command is what protects the record.
void AdapterStatusInboundTransaction::set_thread_control() { Thread::loseControl(); }

void AdapterStatusInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND, "@@@ AdapterStatusInboundTransaction\n");
    auto* m = dynamic_cast<QvMachine*>(machine);
    if (m == nullptr) {
        status_ = 0;
        return;
    }
    // The stream decodes straight into the live record, so the lock is held for the whole receive,
    // and both outcomes pass the unlock below.
    lockMachine(m, fn);
    stream->decode();
    Element* e = m;
    status_ = stream->route(e);
    if (!status_)
        dprintfx(D_ALWAYS, "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 m->name().data());
    unlockMachine(m, fn);
}

void RemoveStartdMonitoringInboundTransaction::set_thread_control() { Thread::loseControl(); }

void RemoveStartdMonitoringInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND, "@@@ RemoveStartdMonitoringInboundTransaction\n");
    auto* m = dynamic_cast<QvMachine*>(machine);
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (m == nullptr || d == nullptr) {
        status_ = 0;
        return;
    }
    // Peers above 237 send the name of the region manager they mean; from older ones nothing is
    // read and the request is taken as meant for this daemon. Version 238 thus reads a name,
    // version 237 goes straight to the removal.
    if (remoteVersion() > 237) {
        string target;
        stream->decode();
        if (!stream->route(target)) {
            dprintfx(D_ALWAYS, "%s: Can't receive region manager name.\n", fn);
            status_ = 0;
            return;
        }
        const string own = HostResolver::localName();
        // A request for another region manager removes nothing. The name did arrive, so status_ is
        // left as it was, unlike after the failed read above.
        if (Machine::nameCompare(target.data(), own.data()) != 0) {
            dprintfx(D_ALWAYS, "%s: The target region manager, %s, is not this machine, %s.\n", fn, target.data(),
                     own.data());
            return;
        }
    }
    lockMachine(m, fn);
    RegMgrAdapter::removeAllAdaptersOfMachine(m);
    unlockMachine(m, fn);
    d->removeRegionMachine(m->name());
}

StartdInfoLocalTransaction::StartdInfoLocalTransaction(RegMgrMachine* m, datum* buffer)
    : OutboundTransAction(StartdInfoTransaction, SockStream), regmgr_machine(m), data(buffer) {}

StartdInfoLocalTransaction::~StartdInfoLocalTransaction() { ReportBuffer::discard(data); }

void StartdInfoLocalTransaction::set_thread_control() { Thread::loseControl(); }

void StartdInfoLocalTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    // The local queue runs it outside any handler: the report replaces
    // the adapter list, which a reread must not rebuild meanwhile.
    ConfigReadHold config(fn);
    if (regmgr_machine == nullptr || data == nullptr) return;
    Thread* self = Thread::getThread();
    Machine* previous = self != nullptr ? self->remoteMachine : nullptr;
    // While the report is applied, the thread's remoteMachine is the reporting machine; the old
    // value is put back at the end. A return added in between would have to restore it too.
    if (self != nullptr) self->remoteMachine = regmgr_machine;
    int applied = 0;
    {
        // The inner block ends buf before releaseBytes lets go of the bytes it reads from.
        QvStream buf(data, XDR_DECODE);
        // The startd encoded it for its region manager.
        buf.routeFlag(OutboundTransAction::makeRouteFlag(QV_XactStartd, QV_XactRegMgr, StartdInfoTransaction));
        dprintfx(D_MACHINE, "%s: StartdInfo from machine %s\n", fn, regmgr_machine->name().data());
        applied = regmgr_machine->startdInfo(buf);
    }
    // A failed apply is counted but ends nothing: the region is still set, the bytes are released
    // and remoteMachine is restored.
    if (!applied) countFailure(regmgr_machine);
    // The startd reports here: it belongs to this region now.
    const string region = RegMgrDaemon::ownRegion();
    lockMachine(regmgr_machine, fn);
    if (regmgr_machine->getMyRegion() != region) regmgr_machine->setMyRegion(region);
    unlockMachine(regmgr_machine, fn);
    ReportBuffer::releaseBytes(data);
    if (self != nullptr) self->remoteMachine = previous;
}

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(RegMgrMachine* m)
    : OutboundTransAction(StartdShutdownCmd, SockStream), startd_machine(m) {}

void StartdShutdownLocalTransaction::set_thread_control() { Thread::loseControl(); }

void StartdShutdownLocalTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    ConfigReadHold config(fn);
    if (startd_machine == nullptr) return;
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ StartdShutdownLocal machine %s\n", startd_machine->name().data());
    // These fields change under one lock, so whoever takes it sees the startd either as before or
    // fully down. Clearing STARTD_UP by mask keeps the other flag bits.
    lockMachine(startd_machine, fn);
    startd_machine->set_time_stamp(now());
    startd_machine->set_startd_running(0);
    startd_machine->status_flags &= ~RegMgrMachine::STARTD_UP;
    startd_machine->set_startd_state("Down");
    unlockMachine(startd_machine, fn);
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) d->need_update(1);
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(RegMgrMachine* m, datum* buffer)
    : OutboundTransAction(SendAllAdapters, SockStream), regionMachine(m), data(buffer) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() { ReportBuffer::discard(data); }

void SendAllAdaptersLocalTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersLocalTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    ConfigReadHold config(fn);
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (regionMachine == nullptr || d == nullptr) return;
    dprintfx(D_COMMAND, "@@@ SendAllAdaptersLocalTransaction from %s\n", regionMachine->name().data());
    // ownMachine hands over a reference that must be dropped on each path: at once when the
    // reporter is this daemon's own machine, otherwise in unlockBoth. Setting own to null keeps
    // the same machine from being locked twice.
    QvMachine* own = RegMgrDaemon::ownMachine();
    if (own == regionMachine) {
        own->rel_ref(fn);
        own = nullptr;
    }
    // The reporter is locked first and the daemon's own machine second; unlockBoth undoes this in
    // reverse. Each return from here on has to call it.
    lockMachine(regionMachine, fn);
    if (own != nullptr) lockMachine(own, fn);
    auto unlockBoth = [&]() {
        if (own != nullptr) {
            unlockMachine(own, fn);
            own->rel_ref(fn);
        }
        unlockMachine(regionMachine, fn);
    };
    if (data != nullptr) {
        int ok = 0;
        {
            QvStream buf(data, XDR_DECODE);
            buf.routeFlag(OutboundTransAction::makeRouteFlag(QV_XactStartd, QV_XactRegMgr, SendAllAdapters));
            Element* e = regionMachine;
            ok = buf.route(e);
        }
        // A failed decode is not a failed attempt: the local queue would
        // run the transaction again on the same bytes.
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", fn,
                     regionMachine->name().data());
            unlockBoth();
            return;
        }
        // The list now lives in the record, so the bytes can go early; after a failed decode they
        // stay until the destructor.
        ReportBuffer::releaseBytes(data);
    }
    const SocketFamily f = RegMgrDaemon::family();
    // The new list replaces the old one whole: an adapter missing from it loses its entry. This
    // comes after the decode, so a report that cannot be read leaves the current watch in place.
    RegMgrAdapter::removeAllAdaptersOfMachine(regionMachine);
    for (QvAdapter* a : heartbeatInterfaces(regionMachine)) {
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_DAEMON,
                     "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config "
                     "state(%s)\n",
                     regionMachine->name().data(), a->interfaceName().data(), a->interfaceAddress(f).data(),
                     a->interfaceNetmask(f).data(), translateAdapterConnectionStateName(a->adapterConfigStateValue()));
        if (!usableInterface(a, f)) {
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(D_DAEMON, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
            continue;
        }
        // An entry that was added belongs to the status path; one that was refused is still owned
        // here and has to be deleted.
        auto* e = new RegMgrAdapter(*a, hbClock());
        // An address another machine already has stays with it; this
        // machine's copy is let go uncounted.
        string holder;
        if (!e->addAdapterToStatusPath(&holder)) {
            dprintfx(D_ALWAYS,
                     "HB: %s: Interface %s of machine %s is already watched for machine %s; the entry is released\n",
                     fn, a->interfaceAddress(f).data(), regionMachine->name().data(), holder.data());
            delete e;
        }
    }
    dprintfx(D_DAEMON, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", regionMachine->name().data());
    // The former status rested on entries that are now gone. From HB_UNKNOWN, statusManagement can
    // raise the machine to HB_UP once an interface is up, but it does not declare it down, since
    // it does that just for machines that were HB_UP.
    regionMachine->setMachineHeartbeatStatusValue(HB_UNKNOWN);
    d->generateHeartbeatMap(regionMachine);
    d->addRegionMachine(regionMachine->name());
    unlockBoth();
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        RegMgrAdapter::dumpAdapterStatusPath();
        d->dumpSubnets();
        d->dumpRegionMachineNames();
    }
}
