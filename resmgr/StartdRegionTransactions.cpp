/*
 * Takes in what startds report and applies it in two stages. The inbound transactions read a
 * record into a heap buffer and queue a local transaction on the sender's queue, which frees the
 * connection from the work of applying it. The local transaction owns the buffer from then on,
 * updates the machine record, and either flags the daemon for forwarding or hands an event to the
 * scheduler registrations. Bytes are released as soon as they are applied, and the destructors
 * cover transactions that did not run.
 */
#include "resmgr/StartdRegionTransactions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/MachineRegions.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransActionCounter.h"
#include "job/MachineDownRmEvent.h"
#include "job/MachineUpdateAdapterRmEvent.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "config/MachineLock.h"
#include "fwork/ReportBuffer.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// The region of this daemon's own machine in the configuration; empty when
// it belongs to none.
string ownRegion() { return configuredRegion(HostResolver::localName().data()); }

// Gives the log lines a printable name when the connection has no machine record.
const char* nameOf(Machine* m) { return m ? m->name().data() : "an unknown peer"; }

// The route word the startd encoded its report with.
RouteFlag_t reportRoute() {
    // The buffer is decoded away from the connection it came on, so the flag is rebuilt with the
    // startd as origin and this daemon as destination.
    return OutboundTransAction::makeRouteFlag(QV_XactStartd, QV_XactResd, StartdInfoTransaction);
}

// Collects the names of a machine group's members.
struct MachineNameListStartdInfoFunctor {
    Vector<string> machine_list{0, 5};
    void operator()(const string& name) { machine_list.insert(name); }
};

}  // namespace

void StartdReportSteps::queueEvent(RmEvent* e) {
    if (ResMgrDaemon::theResMgr == nullptr) {
        // Taking a reference and dropping it again releases an event that nobody else holds.
        e->get_ref(__PRETTY_FUNCTION__);
        e->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    ResMgrDaemon::theResMgr->getSchedulerRegistrations().queueLocked(e);
}

void StartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdInfoInboundTransaction::do_command() {
    // The report is read before the region check, so an ignored one has still been taken off the
    // connection. Only a failed receive sets status_ to 0.
    datum* d = ReportBuffer::receive(*stream, machine, "Cannot receive context buffer from startd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    if (!ownRegion().empty()) {
        dprintfx(D_ALWAYS, "Startd update from machine %s is ignored because there is region manager configured.\n",
                 nameOf(machine));
        // No local transaction takes this buffer over, so it is given back here.
        ReportBuffer::discard(d);
        return;
    }
    dprintfx(D_COMMAND, "@@@ StartdInfo machine %s\n", nameOf(machine));
    // The new transaction owns the buffer from here on. The cast gives null for a peer that is not
    // a ResMgrMachine, and the local do_command checks for that.
    ResMgrLocalQueue::queue(machine, new StartdInfoLocalTransaction(dynamic_cast<ResMgrMachine*>(machine), d));
}

void StartdShutdownCommand::do_command() {
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ StartdShutdown machine %s\n", nameOf(machine));
    ResMgrLocalQueue::queue(machine, new StartdShutdownLocalTransaction(dynamic_cast<ResMgrMachine*>(machine)));
}

void SendAllAdaptersInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine,
                                     "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ SendAllAdapters machine %s\n", nameOf(machine));
    // Ownership of the buffer passes on as with the machine report.
    ResMgrLocalQueue::queue(machine, new SendAllAdaptersLocalTransaction(dynamic_cast<ResMgrMachine*>(machine), d));
}

StartdInfoLocalTransaction::StartdInfoLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(StartdInfoTransaction, SockStream), resmgr_machine(m), data(buffer) {}

// A report whose queue went before it ran still gives its bytes back.
StartdInfoLocalTransaction::~StartdInfoLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void StartdInfoLocalTransaction::set_thread_control() { Thread::loseControl(); }

// Applies one report to its machine, and in simulator mode first to the other members of its
// group. Afterwards it marks the daemon as having news and wakes the forwarding thread. A report
// that cannot be decoded is counted against the sender, yet the steps after it still run.
void StartdInfoLocalTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (resmgr_machine == nullptr || data == nullptr || d == nullptr) {
        ReportBuffer::releaseBytes(data);
        return;
    }
    // Code reached from here that asks the thread for its remote machine finds the reporting
    // startd, although no connection is involved.
    if (Thread* t = Thread::getThread()) t->remoteMachine = resmgr_machine;

    const char* sim = std::getenv("QV_SIMULATOR");
    // Only the exact value "1" turns this on; an unset variable or any other text leaves the
    // report with its sender.
    if (sim != nullptr && std::strcmp(sim, "1") == 0) {
        dprintfx(D_ALWAYS, "%s: QV_SIMILUTOR mode - propogate this Startd info to all machines.\n", fn);
        MachineNameListStartdInfoFunctor names;
        dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, resmgr_machine->name().data());
        resmgr_machine->objectLock().pr();
        dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, resmgr_machine->name().data());
        QvMachineGroup* g = resmgr_machine->get_machine_group();
        // The shared lock is held just long enough to read the group pointer and take a reference.
        // The reference keeps the group alive during the traversal, which then runs without the
        // machine's lock.
        if (g != nullptr) g->get_ref(fn);
        resmgr_machine->objectLock().v();
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, resmgr_machine->name().data());
        if (g != nullptr) {
            g->traverseMemberMachineNames(names);
            g->rel_ref(fn);
        }
        for (int i = 0; i < names.machine_list.size(); ++i) {
            const string& n = names.machine_list[i];
            // The sender is passed over here because its own record gets the report further down.
            if (Machine::nameCompare(n.data(), resmgr_machine->name().data()) == 0) continue;
            // A name without a record is skipped: nothing is read or
            // written through a missing record.
            QvMachine* q = QvMachine::find_machine(n.data());
            auto* member = dynamic_cast<ResMgrMachine*>(q);
            if (member != nullptr) {
                member->setFlag(ResMgrMachine::ACTIVE);
                // Each member gets a fresh stream over the same bytes, so each decode begins at
                // the start of the report.
                QvStream in(data, XDR_DECODE);
                in.routeFlag(reportRoute());
                member->startdInfo(in);
                // The report describes the sender, so a schedd noted in it must not be credited to
                // every member that received the copy.
                if (member->schedd_runs_here() != 0) member->set_schedd_runs_here(0);
            }
            // Released through q and not member, so a record of another machine type gives its
            // reference back too.
            if (q != nullptr) q->rel_ref(fn);
        }
    }

    {
        // The block ends the stream's life before the bytes it reads from are released below.
        QvStream in(data, XDR_DECODE);
        in.routeFlag(reportRoute());
        in.idleState(0);
        if (!resmgr_machine->startdInfo(in)) {
            // Logged where it failed; counted against the sender. The
            // transaction itself is done: a local queue would run it again.
            resmgr_machine->transactionCounter().incrData(FAILED_IN_TRANSACTIONS);
        }
    }

    // Through the accessors: the timer and the notices read and set the
    // flags from their own threads.
    d->need_update(1);
    if (d->can_update() != 0) d->can_update(0);
    d->forward_startd_update_thread.wakeup();
    ReportBuffer::releaseBytes(data);
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - received).count();
    dprintfx(D_MACHINE, "StartdInfo from %s applied %lld us after its receipt.\n", resmgr_machine->name().data(), us);
}

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(ResMgrMachine* m)
    : OutboundTransAction(StartdShutdownCmd, SockStream), startd_machine(m) {}

void StartdShutdownLocalTransaction::set_thread_control() { Thread::loseControl(); }

void StartdShutdownLocalTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ StartdShutdownLocal machine %s\n",
             startd_machine ? startd_machine->name().data() : "");
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (startd_machine == nullptr || d == nullptr) return;
    // The time stamp, the running flag, the STARTD_UP flag and the state text change under one
    // lock, so a reader holding the same lock sees the machine wholly up or wholly down.
    lockMachine(startd_machine, fn);
    startd_machine->set_time_stamp(static_cast<int>(time(nullptr)));
    startd_machine->set_startd_running(0);
    startd_machine->clearFlag(ResMgrMachine::STARTD_UP);
    startd_machine->set_startd_state("Down");
    unlockMachine(startd_machine, fn);

    // The next tick forwards it; the timer is not woken.
    d->need_update(1);
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             startd_machine->name().data());
    // Built and queued after the unlock, so the registrations' lock is not taken while the
    // machine's is held.
    auto* e = new MachineDownRmEvent();
    e->machineName(startd_machine->name());
    StartdReportSteps::queueEvent(e);
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(SendAllAdapters, SockStream), resmgr_machine(m), data(buffer) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void SendAllAdaptersLocalTransaction::set_thread_control() { Thread::loseControl(); }

// Decodes the adapter list straight into the live machine record, then tells the registered
// processes about it. The event is queued even when there was no buffer or the decode failed.
void SendAllAdaptersLocalTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND, "@@@ SendAllAdaptersLocalTransaction from %s\n",
             resmgr_machine ? resmgr_machine->name().data() : "");
    if (resmgr_machine == nullptr) {
        ReportBuffer::releaseBytes(data);
        return;
    }
    if (data != nullptr) {
        // Decoding writes into the record field by field, so the lock spans the whole of it and
        // keeps other holders from seeing a half-read list.
        lockMachine(resmgr_machine, fn);
        QvStream in(data, XDR_DECODE);
        in.idleState(0);
        // The stream routes through an Element pointer; this one is aimed at the existing record,
        // so the data lands there.
        Element* into = resmgr_machine;
        if (!in.route(into)) {
            dprintfx(D_ALWAYS,
                     "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                     resmgr_machine->name().data());
            // Counted against the sender while status_ is left alone, as with the machine report.
            resmgr_machine->transactionCounter().incrData(FAILED_IN_TRANSACTIONS);
        }
        ReportBuffer::releaseBytes(data);
        unlockMachine(resmgr_machine, fn);
    }
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
             resmgr_machine->name().data());
    auto* e = new MachineUpdateAdapterRmEvent();
    e->machine(resmgr_machine);
    StartdReportSteps::queueEvent(e);
}
