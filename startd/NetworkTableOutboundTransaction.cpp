/*
 * Sends a step's network table to another startd and acts on the reply. do_command writes the
 * table, preceded for newer peers by its type name and sequence number, and writeBlock adds the
 * data block of a special kind through the table's shared pipeline or a private enlarged one.
 * status_ carries the result from stage to stage, so that a failure skips what follows. A reply
 * that the step is unknown goes to unknownAtTarget, whereas a failed exchange is left to reInit,
 * which allows a limited number of retries before it rejects the step.
 */
#include "startd/NetworkTableOutboundTransaction.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "sdo/Context.h"
#include "sdo/stream/QvStream.h"
#include "startd/NetworkTableInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/QvSwitchTable.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(QvSwitchTable* table, StartdStep* s, int seq)
    : OutboundTransAction(NetworkTableCmd, SockStream), network_table(table), step(s), seqno(seq) {
    origin(QV_XactStartd);
    destination(QV_XactStartd);
    if (network_table != nullptr) network_table->get_ref(__PRETTY_FUNCTION__);
    holdStep();
}

// Takes references of its own instead of taking over those of o, since each of the two destructors
// releases one set.
NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(NetworkTableOutboundTransaction& o)
    : OutboundTransAction(NetworkTableCmd, SockStream), network_table(o.network_table), step(o.step), seqno(o.seqno) {
    origin(o.origin());
    destination(o.destination());
    if (network_table != nullptr) network_table->get_ref(__PRETTY_FUNCTION__);
    holdStep();
}

// A step without a job is stored as null. Elsewhere a step that is not null therefore has a
// counted job, and the destructor needs no second test.
void NetworkTableOutboundTransaction::holdStep() {
    if (step == nullptr || step->job() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 __PRETTY_FUNCTION__, __LINE__);
        step = nullptr;
        return;
    }
    int n = step->job()->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s: Step %s reference count incremented to %d\n", __PRETTY_FUNCTION__, step->id().data(), n);
}

NetworkTableOutboundTransaction::~NetworkTableOutboundTransaction() {
    if (network_table != nullptr) network_table->rel_ref(__PRETTY_FUNCTION__);
    if (step != nullptr) {
        // The id is copied first because releasing the last reference can end the life of the
        // step, and the log line still needs the name.
        const string id = step->id();
        int n = step->job()->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(D_REFCOUNT, "%s: Step %s reference count decremented to %d\n", __PRETTY_FUNCTION__, id.data(), n);
    }
}

void NetworkTableOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void NetworkTableOutboundTransaction::do_command() {
    static const char* fn = "virtual void NetworkTableOutboundTransaction::do_command()";
    if (network_table == nullptr || stream == nullptr) {
        status_ = 0;
        return;
    }
    const string step_id = network_table->jobStepId;
    const char* type_name = network_table->type_name();
    // The receiver makes the same comparison on its table. Both ends must agree, or one would wait
    // for a block that the other does not send.
    const bool kind = std::strcmp(type_name, "QvSwitchTable") != 0;
    const char* host = peerMachine() != nullptr ? peerMachine()->name().data() : "";
    dprintfx(D_DAEMON, "%s: The network table type = %s\n", fn, type_name);
    stream->encode();
    stream->routeFlag(routeFlag());
    dprintfx(D_DAEMON, "NTBL: Routing Network Table to %s for job step %s.\n", host, step_id.data());
    const int peer = remoteVersion();
    // This limit has to match the receiver's: a peer of 219 gets the table alone, while one of 220
    // gets name, number and table in that order.
    if (peer >= 220) {
        string name(type_name);
        if (!(status_ = stream->route(name))) {
            dprintfx(D_ALWAYS, "NTBL: %s: Cannot send Network Table Type: %s\n", fn, type_name);
            return;
        }
        dprintfx(D_DAEMON, "%s: route seqno = %d to %s for job step %s.\n", fn, seqno, host, step_id.data());
        if (!(status_ = stream->route(seqno))) {
            dprintfx(D_ALWAYS, "NTBL: %s: Error: Cannot send Network Table seqno: %d\n", fn, seqno);
            return;
        }
    }
    Element* e = network_table;
    status_ = stream->route(e);
    if (!status_) {
        dprintfx(D_ALWAYS, "NTBL:%s: Cannot send Network Table %s.\n", fn, step_id.data());
    } else if (kind && peer >= 220) {
        // A receiver below 220 reads no block: it gets none.
        status_ = writeBlock(fn);
    }
    if (status_) {
        // The record must be ended before the reply is awaited, as the receiver answers only after
        // it has read the whole table.
        if (!(status_ = stream->endofrecord(1)))
            dprintfx(D_ALWAYS, "NTBL:%s: Cannot send end of record for step %s Network Table.\n", fn, step_id.data());
        dprintfx(D_DAEMON, "Outbound route of network table completed to %s for stepid %s\n", host, step_id.data());
    }
    if (status_) {
        if (!(status_ = receive_ack(ack))) {
            dprintfx(D_ALWAYS, "NTBL:%s: Error receiving acknowledgement for step %s.\n", fn, step_id.data());
        } else {
            dprintfx(D_DAEMON, "%s: Received ack %d, from %s for stepid %s\n", fn, ack, host, step_id.data());
            // status_ stays set in this case: the exchange itself worked, so the unknown step is
            // dealt with here and not as a failed send.
            if (ack < 0) unknownAtTarget(fn, host, step_id, peer);
        }
    }
    dprintfx(D_DAEMON, "NTBL: Exiting NetworkTableCmd outbound to %s for job step %s.\n", host, step_id.data());
}

// Without a step the factor is 1 and the block goes out in its own size.
int NetworkTableOutboundTransaction::scaleFactor() { return step != nullptr ? step->ntblScaleFactor() : 1; }

int NetworkTableOutboundTransaction::writeBlock(const char* fn) {
    QvSwitchTable* t = network_table;
    const bool ready = t->isKtbDataReady();
    dprintfx(D_DAEMON, "%s: isKtbDataReady = %d\n", fn, ready ? 1 : 0);
    const int factor = scaleFactor();
    unsigned char* block = t->ktbBlock();
    const int size = t->ktbDataSize();
    {
        // Sends to several children can share one table. Testing the flag and filling the pipeline
        // under one lock lets a single sender do it, before others write from the same data. With
        // a factor above 1 the shared pipeline is left alone, and each send builds its own copy
        // below.
        std::lock_guard<std::mutex> g(t->pipeMutex());
        if (!t->isKtbDataReady() && factor <= 1) {
            t->pipeLine().setData(block, size);
            t->isKtbDataReady(true);
        }
    }
    QvPipeLine local;
    QvPipeLine* chosen = &t->pipeLine();
    int rc = 1;
    // A table that is already marked ready came from the parent with its block in scaled form, so
    // it is passed on unchanged. Only the startd where the block originates repeats it.
    if (factor > 1 && !ready) {
        dprintfx(D_DAEMON, "%s: will extend memory space for IB network table\n", fn);
        // With a size of 100 and factor 4 this gives 400 bytes, filled with copies at 0, 100, 200
        // and 300. The receiver divides by the factor to get back to 100.
        const long nsz = static_cast<long>(size) * factor;
        dprintfx(D_DAEMON, "%s: before extend: optr = %p, osz = %d, nsz = %d, factor = %d\n", fn,
                 static_cast<void*>(block), size, static_cast<int>(nsz), factor);
        std::vector<char> ext;
        try {
            ext.resize(static_cast<size_t>(nsz));
        } catch (const std::bad_alloc&) {
            dprintfx(D_ALWAYS, "%s: Error: No memory space!\n", fn);
            // Skips the write and is returned as the result, so do_command neither ends the record
            // nor waits for a reply.
            rc = 0;
        }
        if (rc) {
            dprintfx(D_DAEMON, "%s: after extend: nsz = %d, nptr = %p\n", fn, static_cast<int>(nsz),
                     static_cast<void*>(ext.data()));
            for (int i = 0; i < factor; ++i) {
                std::memcpy(ext.data() + static_cast<size_t>(i) * size, block, static_cast<size_t>(size));
                dprintfx(D_DAEMON, "%s: [%d] osz = %d, sz = %d\n", fn, i, size, (i + 1) * size);
            }
            local.setData(ext.data(), static_cast<int>(nsz));
            chosen = &local;
        }
    }
    const void* shown = nullptr;
    {
        // A table still arriving from the parent has its buffer sized by the reader under this lock.
        std::lock_guard<std::mutex> g(chosen->pipe_mtx);
        shown = chosen->data.data();
    }
    dprintfx(D_DAEMON, "%s: NTBL for %s: dsize = %d, ptr = %p\n", fn, t->jobStepId.data(), chosen->totalSize(),
             shown);
    dprintfx(D_DAEMON, "%s: Calling writePipeLine for step %s\n", fn, t->jobStepId.data());
    if (rc) {
        rc = chosen->writePipeLine(stream->xdrs());
        // -1 is kept apart from an ordinary failure: it sets _readError, which stops reInit from
        // trying again with a block that never arrived complete. To do_command both look like 0.
        if (rc == -1) {
            _readError = true;
            rc = 0;
        }
    }
    dprintfx(D_DAEMON, "%s: Ret %d from writePipeLine\n", fn, rc);
    return rc;
}

// Decides what follows when the target does not know the step: older peers have the table marked
// as unsent, newer ones get a retry or cause a rejection.
void NetworkTableOutboundTransaction::unknownAtTarget(const char* fn, const char* host, const string& step_id,
                                                      int peer) {
    dprintfx(D_ALWAYS, "%s: The remote host (%s) does not know the Job Step %s .\n", fn, host, step_id.data());
    if (peer < 220) {
        // The step's check of sent tables sends it again.
        network_table->isSent(false);
        return;
    }
    if (step == nullptr) return;
    // The step may simply not have reached the target yet, so until its notification is in, the
    // table is tried again. Once the flag is set, an unknown step is final and the job is
    // rejected.
    if (!_target_notification_received) {
        step->reTryNTBLtx(this, dynamic_cast<StartdMachine*>(peerMachine()));
        return;
    }
    char reason[512];
    snprintf(reason, sizeof reason, "%s. The remote host does not know the Job Step %s .\n", host, step_id.data());
    step->rejectJob(28, string(reason));
}

int NetworkTableOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int NetworkTableOutboundTransaction::reInit(int)";
    Startd* d = Startd::theStartd;
    // Checked before the failure is counted, so neither a broken source nor a shutdown uses up
    // retries or rejects the step.
    if (_readError || (d != nullptr && d->shutting_down.load() != 0)) return DEQUEUE;
    ++retry_count;
    dprintfx(D_ALWAYS, "JOB_START: NetworkTableOutboundTransaction failed, retry_count=%d.\n", retry_count);
    // The count was raised just above, so with retry_max at 9 the first nine failures are retried
    // and the tenth rejects the step.
    if (retry_count <= retry_max) return RETRY;
    // The step is looked up afresh by its id, so one that has left the starter table is not
    // rejected. The reference that comes with it is released below.
    StartdStep* s = network_table != nullptr ? NetworkTableInboundTransaction::lookupStep(network_table->jobStepId)
                                             : nullptr;
    const char* host = peerMachine() != nullptr ? peerMachine()->name().data() : "";
    if (s != nullptr) {
        s->rejectJob(28, string(host));
        StartdStep::relRef(s, fn, __LINE__);
    }
    return DEQUEUE;
}

// Keeps an unknown version of -1 from being taken for an old peer, which would be sent no type
// name, number or block.
int NetworkTableOutboundTransaction::remoteVersion() {
    const int v = OutboundTransAction::remoteVersion();
    return v < 0 ? Context::CurrentVersion : v;
}
