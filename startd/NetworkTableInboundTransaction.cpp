/*
 * Receives a network table from another startd and replies whether its step is known here.
 * do_command reads the fields in the order the outbound transaction writes them, decodes the table
 * and looks up the step. A table of a special kind is followed by a data block, which passes
 * through the table's pipeline and can be sent on to children while it is still arriving. An
 * accepted table goes to handOver, which gives it to the step on this thread or on a new one;
 * counted references keep step, sender and table alive meanwhile.
 */
#include "startd/NetworkTableInboundTransaction.h"

#include <cstring>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "job/Job.h"
#include "job/QvSwitchTable.h"
#include "sdo/Context.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
StartdStep* starterTableEntry(const string& id) {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->Starters.getEntry(id) : nullptr;
}

// An unknown name is no error: it yields a plain table, for which no block is read.
QvSwitchTable* tableOfType(const string& name) {
    const char* n = name.data();
    if (std::strcmp(n, "QvSwitchTableIP") == 0) return QvSwitchTableIP::allocIPSwitchTable();
    if (std::strcmp(n, "QvSwitchTableIB") == 0) return QvSwitchTableIB::allocIBSwitchTable();
    if (std::strcmp(n, "QvSwitchTableHFI") == 0) return QvSwitchTableHFI::allocHFISwitchTable();
    return new QvSwitchTable;
}
}  // namespace

// The outbound transaction's reInit uses this too. Both callers release the step they get, so a
// replacement that returned it without taking a reference would upset the count.
StartdStep* (*NetworkTableInboundTransaction::lookupStep)(const string&) = &starterTableEntry;

NetworkTableInboundTransaction::NetworkTableInboundTransaction(QvStream& stream, Machine* machine)
    : InboundStartd(stream, machine) {
    // The neighbour and parent checks go by this name. Without a machine it stays empty.
    if (machine != nullptr) hostname = machine->name();
}

NetworkTableInboundTransaction::~NetworkTableInboundTransaction() = default;

void NetworkTableInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Keeps the configured factor within 1 and MaxScaleFactor: 0 becomes 1 and 20000 becomes 16384.
// do_command multiplies the block size by it, so the lower bound keeps that limit from dropping to
// zero or below.
int NetworkTableInboundTransaction::scaleFactor() {
    Startd* d = Startd::theStartd;
    int f = d != nullptr ? d->ntbl_scale_factor : 1;
    if (f < 1) f = 1;
    return f > MaxScaleFactor ? MaxScaleFactor : f;
}

void NetworkTableInboundTransaction::do_command() {
    static const char* fn = "virtual void NetworkTableInboundTransaction::do_command()";
    const char* from = hostname.data();
    dprintfx(D_ALWAYS, "NTBL: Received Partial Network Table from %s.\n", from);
    stream->routeFlag(0x440000D4);
    stream->decode();
    const int peer = remoteVersion();
    string type_name("QvSwitchTable");
    // Peers below 220 send neither a type name nor a sequence number, so they get a plain table
    // and number 0.
    if (peer >= 220) {
        // The short limit is meant for the name alone. It is put back before the result is tested,
        // so that the failure path restores it as well and the table itself is decoded under the
        // usual limit.
        const unsigned saved = stream->maxDecodeLength();
        stream->setMaxDecodeLength(MaxTypeName);
        const int ok = stream->route(type_name);
        stream->setMaxDecodeLength(saved);
        if (!ok) {
            dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table Type form %s .\n", from);
            status_ = 0;
            return;
        }
    }
    network_table = tableOfType(type_name);
    // This reference covers do_command itself; the two failing reads below and the normal end each
    // release it and clear the member.
    network_table->get_ref(fn);
    // Taken from the object rather than the received name, so a name that fell back to a plain
    // table does not lead to waiting for a block.
    const bool kind = std::strcmp(network_table->type_name(), "QvSwitchTable") != 0;
    // The sender sends a number whenever it sent the type name.
    int seqno = 0;
    if (peer >= 220) {
        const int rc = stream->route(seqno);
        dprintfx(D_DAEMON, "%s: route seqno %d from stream, rc %d\n", fn, seqno, rc);
        if (!rc) {
            dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table seq# from %s .\n", from);
            network_table->rel_ref(fn);
            network_table = nullptr;
            status_ = 0;
            return;
        }
    }
    dprintfx(D_DAEMON, "Starting inbound route of network table from %s\n", from);
    Element* e = network_table;
    if (!Element::route_decode(*stream, e)) {
        dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table form %s .\n", from);
        network_table->rel_ref(fn);
        network_table = nullptr;
        dprintfx(D_DAEMON, "Exiting NetworkTableCmd inbound from %s\n", from);
        status_ = 0;
        return;
    }
    // From here on status_ says whether the exchange on the stream is still intact. A refused
    // table leaves it set and is answered; a failed block read clears it and no reply goes out.
    status_ = 1;
    const int factor = scaleFactor();
    // The most a block may measure, as it can arrive repeated factor times.
    const int max_block = QvSwitchTable::KtbBlockSize * factor;
    QvPipeLine& pipe = network_table->pipeLine();
    dprintfx(D_DAEMON, "Incrementing refcount for network table.\n");
    StartdStep* step = lookupStep(network_table->jobStepId);
    dprintfx(D_COMMAND, "@@@ NetworkTableCmd inbound from %s for stepid %s\n", from, network_table->jobStepId.data());
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "NTBL: Network Table for Step %s , which does not exist, received from %s.\n",
                 network_table->jobStepId.data(), from);
        ack = -1;
        // The block is still on the stream although nobody wants it, and has to be read off before
        // the reply.
        if (kind) status_ = pipe.bypassPipeRead(stream->xdrs(), max_block);
    } else {
        ack = 1;
        dprintfx(D_DAEMON, "%s: The received network table type = %s\n", fn, network_table->type_name());
        step->lock(fn, __LINE__);
        // The first table after a migration throws out the switch data left from before. The flag
        // is then cleared under the same lock, or the next neighbour's table would throw out this
        // one as well.
        if (step->clearSwitchDataForMigration()) {
            step->unloadSwitchTables();
            step->clearNetworkTableList(1);
            step->clearSwitchDataForMigration(false);
        }
        step->unlock(fn, __LINE__);
        // Only the step's neighbours send it tables: anyone else's is not
        // used, and the step goes on.
        if (!step->isNeighbor(hostname)) {
            dprintfx(D_ALWAYS, "NTBL: Network Table for Step %s from %s, which is not a neighbour of the step, is "
                               "not used.\n",
                     network_table->jobStepId.data(), from);
            ack = 4;
        } else {
            // At level 0 the parent node is the schedd's host, so a matching name there does not
            // make the sender a parent startd.
            const bool from_parent =
                step->level() >= 1 && Machine::nameCompare(hostname.data(), step->parentNode().data()) == 0;
            if (from_parent) {
                dprintfx(D_DAEMON, "NTBL: Network Table for Step %s received from parent %s.\n", step->id().data(),
                         from);
                // The children's sends write from this pipeline as it fills.
                if (kind) network_table->isKtbDataReady(true);
                // This has to come before readPipeLine, or the children would wait for the whole
                // block. The ready flag set above makes their writeBlock send the pipeline as it
                // stands, without filling it or repeating the block again.
                step->fanoutNetworkTableToChildren(network_table);
            } else {
                dprintfx(D_DAEMON, "NTBL: Network Table for Step %s received from child %s.\n", step->id().data(),
                         from);
            }
            if (kind) {
                dprintfx(D_DAEMON, "%s: calling readPipeLine for Step %s\n", fn, step->id().data());
                if (!pipe.readPipeLine(stream->xdrs(), max_block)) {
                    status_ = 0;
                    dprintfx(D_ALWAYS, "NTBL: %s: Error: Network Table for Step %s, readPipeLine failure from %s.\n",
                             fn, step->id().data(), from);
                } else {
                    // The number is checked only once the block has been read successfully, so a
                    // broken transfer does not mark it as seen and the sender can use it again. 0
                    // means new, 1 a duplicate, and other values reject the job.
                    const int rc = step->checkAndMarkSequence(hostname, seqno);
                    if (rc == 0) {
                        std::vector<char> data = pipe.copyData();
                        int dsize = static_cast<int>(data.size());
                        dprintfx(D_DAEMON, "%s: readPipeLine success from %s for Step %s, dsize = %d, ptr = %p\n", fn,
                                 from, step->id().data(), dsize, static_cast<void*>(data.data()));
                        // A scaled block is the original repeated factor times, so the first part
                        // is enough: 400 bytes at factor 4 become 100.
                        if (factor > 1) {
                            dprintfx(D_DAEMON, "%s: before decrease: dsize = %d, dptr = %p, scale = %d\n", fn, dsize,
                                     static_cast<void*>(data.data()), factor);
                            dsize /= factor;
                            dprintfx(D_DAEMON, "%s: after decrease: dsize = %d, dptr = %p\n", fn, dsize,
                                     static_cast<void*>(data.data()));
                        }
                        if (!network_table->ktbData(data.data(), dsize))
                            dprintfx(D_ALWAYS, "NTBL: %s: the block of %d bytes from %s for Step %s is not used.\n",
                                     fn, dsize, from, step->id().data());
                    } else if (rc == 1) {
                        dprintfx(D_ALWAYS, "%s: WARN: the %d network table transaction is duplicated!\n", fn, seqno);
                        ack = 2;
                    } else {
                        if (rc == -1 || rc == -2) dprintfx(D_ALWAYS, "%s: Error: Can't find machine %s\n", fn, from);
                        ack = 3;
                        step->rejectJob(28, hostname);
                        dprintfx(D_ALWAYS, "%s: Error: reject the job due to sequence check failure\n", fn);
                    }
                }
            }
            // A plain table has no block and no sequence check, so it arrives here directly with
            // ack 1.
            if (ack == 1 && status_) handOver(step);
        }
        dprintfx(D_DAEMON, "Decrementing refcount for step %s.\n", step->id().data());
        // Releases the reference from lookupStep. A thread started by handOver has one of its own.
        StartdStep::relRef(step, fn, __LINE__);
        if (ack != 1 && kind && status_) status_ = pipe.bypassPipeRead(stream->xdrs(), max_block);
    }
    dprintfx(D_DAEMON, "Decrementing refcount for network table.\n");
    network_table->rel_ref(fn);
    network_table = nullptr;
    if (status_) {
        if (ack == 2) dprintfx(D_ALWAYS, "NTBL: WARN: The duplicate transaction is dropped!\n");
        // The sender learns only whether the step is known: 2, 3 and 4 all go out as 1. A reply of
        // -1 would make it send again or reject the step, which is wrong for a duplicate.
        const int reply = ack >= 2 ? 1 : ack;
        dprintfx(D_DAEMON, "Sending ack %d to %s.\n", reply, from);
        if (!send_ack(reply)) dprintfx(D_ALWAYS, "NTBL: Cannot send ack. errno  = %d .\n", errno);
        else dprintfx(D_DAEMON, "NTBL: Successfully sent ack. ack = %d.\n", reply);
    }
    dprintfx(D_DAEMON, "Exiting NetworkTableCmd inbound from %s\n", from);
}

// Runs in the calling thread unless the step's environment has the ENV_NTBL_THREAD bit.
// do_command's references are enough for the direct call, but not for a thread that outlives it.
void NetworkTableInboundTransaction::handOver(StartdStep* step) {
    static const char* fn = "void NetworkTableInboundTransaction::handOver(StartdStep*)";
    auto* sender = dynamic_cast<QvMachine*>(machine);
    // Used when the connection has no machine or one of another class. If the name does not lead
    // to a QvMachine either, the table is not handed over.
    if (sender == nullptr) sender = dynamic_cast<QvMachine*>(Machine::get_machine(hostname.data()));
    if (sender == nullptr) return;
    if (!(step->ntblEnvironment() & Startd::ENV_NTBL_THREAD)) {
        step->receiveHierarchicalNTBL(sender, network_table);
        return;
    }
    // The three references are taken before the thread starts, because do_command may drop its own
    // while the thread is still working. After a successful start they are not released here.
    StartdStep::getRef(step, fn, __LINE__);
    sender->get_ref(fn);
    network_table->get_ref(fn);
    dprintfx(D_DAEMON, "Starting thread to receive Hierarchical NTBL from %s for stepid %s\n", hostname.data(),
             step->id().data());
    // The pointers travel as plain char pointers, so their order is an agreement with
    // startReceiveHierarchicalNTBL: step, sender, table. The array is freed here only if the start
    // fails.
    char** argv = new char*[3];
    argv[0] = reinterpret_cast<char*>(step);
    argv[1] = reinterpret_cast<char*>(sender);
    argv[2] = reinterpret_cast<char*>(network_table);
    const int rc = Thread::start(Thread::default_attrs, &StartdStep::startReceiveHierarchicalNTBL, 3, argv,
                                 Thread::UNCONTROLLED_THREAD, "StartdStep::startReceiveHierarchicalNTBL");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to process inbound partial network table. rc = %d.\n", rc);
        delete[] argv;
        // Without a thread the table is still received, in this one. The extra references are
        // given back only after the call.
        step->receiveHierarchicalNTBL(sender, network_table);
        network_table->rel_ref(fn);
        sender->rel_ref(fn);
        StartdStep::relRef(step, fn, __LINE__);
    }
}

// The version tests in do_command rely on this. An unknown version of -1 would otherwise count as
// below 220, and the type name and number would be left unread.
int NetworkTableInboundTransaction::remoteVersion() {
    const int v = InboundStartd::remoteVersion();
    return v < 0 ? Context::CurrentVersion : v;
}
