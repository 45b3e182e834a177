#include "resmgr/ScheddTransactions.h"

#include <ctime>

#include "config/QvConfigReadLock.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "job/Job.h"
#include "resmgr/ForwardStartdInfoOutboundTransaction.h"
#include "config/MachineLock.h"
#include "fwork/ReportBuffer.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/Element.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

void ScheddInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ScheddInfoInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine, "Cannot receive context buffer from schedd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ ScheddInfo %s\n", machine->name().data());
    ResMgrLocalQueue::queue(machine, new ScheddInfoLocalTransaction(dynamic_cast<ResMgrMachine*>(machine), d));
}

ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(ScheddInfoTransaction, SockStream), resd_machine(m), data(buffer) {}

// A report whose queue went before it ran still gives its bytes back.
ScheddInfoLocalTransaction::~ScheddInfoLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void ScheddInfoLocalTransaction::do_command() {
    if (resd_machine != nullptr && data != nullptr) {
        QvStream s(data, XDR_DECODE);
        resd_machine->scheddInfo(s);
    }
    ReportBuffer::releaseBytes(data);
}

void ScheddShutdownCommand::do_command() {
    const char* name = machine ? machine->name().data() : "";
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ ScheddShutdown machine %s\n", name);
    auto* schedd = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (schedd == nullptr || d == nullptr) return;
    static const char* const fn = "virtual void ScheddShutdownCommand::do_command()";
    d->lockQueues("ScheddShutdownCommand::do_command");
    schedd->writeLock(fn);
    schedd->set_time_stamp(static_cast<int>(time(nullptr)));
    schedd->set_connected(0);
    // Only a schedd that is up goes down, with its event and RAS message.
    if (schedd->isSet(ResMgrMachine::SCHEDD_UP)) schedd->schedd_down();
    d->unlockQueues("ScheddShutdownCommand::do_command");
    schedd->releaseLock(fn);
}

void GetActiveScheddsInboundTransaction::do_command() {
    static const char* const fn = "virtual void GetActiveScheddsInboundTransaction::do_command()";
    dprintfx(D_COMMAND, "@@@ GetActiveScheddsCmd\n");
    Vector<ResMgrMachine*> schedds(0, 5);
    get_active_schedds(schedds, 0);
    stream->encode();
    for (int i = 0; i < schedds.size(); ++i) {
        ResMgrMachine* m = schedds[i];
        lockMachineShared(m, fn);
        Element* e = Element::allocate_string(m->name());
        unlockMachine(m, fn);
        // One name lost is no reason to keep the others from the master.
        if (!stream->route(e)) dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", m->name().data());
        e->deallocate();
    }
    status_ = send_ending_integer();
}

void CMnotifyCommand::set_thread_control() { Thread::loseControl(); }

namespace {

// Whether the host is one of the cluster's central managers, the primary or
// an alternate.
bool listedCentralManager(const string& host) {
    const CentralRoles roles = QvNetProcess::centralRoles();
    for (const string& cm : roles.cm_list)
        if (Machine::nameCompare(cm.data(), host.data()) == 0) return true;
    return false;
}

}  // namespace

void CMnotifyCommand::do_command() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    stream->decode();
    status_ = stream->route(central_manager);
    if (!status_) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
    } else {
        dprintfx(D_COMMAND, "@@@ CMnotifyResd cm %s\n", central_manager.data());
        dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager %s.\n", central_manager.data());
        // The switch runs under the configuration lock held for writing. A
        // read hold of this thread goes first, and nothing else is held
        // while the write lock is awaited: a reconfiguration takes the
        // configuration lock before every other lock.
        Semaphore& lock = QvConfigReadLock::processLock();
        const bool had_read = QvConfigReadLock::heldByThisThread(lock) != 0;
        if (had_read) CONFIG_RELEASE_LOCK(lock);
        CONFIG_WRITE_LOCK(lock);
        // The name decides where the machine data go: only a central
        // manager of the configuration may be named.
        const bool listed = listedCentralManager(central_manager);
        if (!listed) {
            dprintfx(D_ALWAYS,
                     "CM_NOTIFY: %s is not a central manager of this cluster; the central manager is not changed.\n",
                     central_manager.data());
        } else if (d != nullptr) {
            d->cmChange(string(central_manager));
        }
        CONFIG_RELEASE_LOCK(lock);
        // Records held back while the central manager's version was unknown
        // keep their marks until something asks to forward: the notice
        // does, with every machine's whole record. The marking takes the
        // machine group locks with no configuration lock held.
        if (listed && d != nullptr) {
            d->refreshStartdInfo();
            d->need_update(1);
            d->forward_startd_update_thread.wakeup();
        }
        if (had_read) CONFIG_READ_LOCK(lock);
    }
    // The central manager in force, new or not, gets the energy-aware data.
    if (d != nullptr) d->forwardEnergyAwareInfo();
}

void MoveSpoolJobsInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    const char* name = machine ? machine->name().data() : "";
    dprintfx(D_TREES, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", name);
    dprintfx(D_COMMAND, "@@@ MoveSpoolJobsCmd machine %s\n", name);
    string job_id, orig_schedd_host, schedd_host;
    stream->decode();
    status_ = stream->route(job_id);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", fn);
        return;
    }
    status_ = stream->route(orig_schedd_host);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", fn);
        return;
    }
    status_ = stream->route(schedd_host);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", fn);
        return;
    }

    // A former schedd that is known must be fenced; an unknown one is no
    // obstacle.
    if (QvMachine* orig = QvMachine::find_machine(orig_schedd_host.data())) {
        const int fenced = orig->get_schedd_fenced();
        orig->rel_ref(fn);
        if (fenced == 0) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn,
                     orig_schedd_host.data());
            dprintfx(D_TREES, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 4);
            status_ = send_ack(4);
            return;
        }
    }
    QvMachine* target = QvMachine::find_machine(schedd_host.data());
    if (target == nullptr) {
        dprintfx(D_TREES, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 schedd_host.data());
        status_ = send_ack(3);
        return;
    }
    if (target->get_schedd_fenced() != 0) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, schedd_host.data());
        dprintfx(D_TREES, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 5);
        target->rel_ref(fn);
        status_ = send_ack(5);
        return;
    }
    int ack = 2;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (Job* job = d != nullptr ? d->jobpath.find(&job_id) : nullptr) {
        job->rel_ref(fn);
        ack = 1;
    } else {
        dprintfx(D_TREES, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job_id.data());
    }
    target->rel_ref(fn);
    status_ = send_ack(ack);
}

void QueryMachineVersionCommand::set_thread_control() { Thread::loseControl(); }

void QueryMachineVersionCommand::do_command() {
    const char* name = machine ? machine->name().data() : "";
    dprintfx(D_FULLDEBUG, "Got QueryMachineVersion command from %s\n", name);
    stream->decode();
    status_ = stream->skiprecord() ? 1 : 0;
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Error route endofrecord from schedd daemon on %s.\n", __PRETTY_FUNCTION__, name);
        return;
    }
    auto* schedd = dynamic_cast<ResMgrMachine*>(machine);
    if (schedd == nullptr || ResMgrDaemon::theResMgr == nullptr) return;
    dprintfx(D_FULLDEBUG, "calling forwardStartdUpdateInfoToSchedd to %s\n", name);
    Vector<ResMgrMachine*> only(0, 1);
    only.insert(schedd);
    ResMgrDaemon::theResMgr->forwardStartdUpdateInfoToSchedd(only, 0);
}
