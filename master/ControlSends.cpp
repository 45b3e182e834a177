/*
 * Writes the master's outbound commands to the stream in one of three shapes: an empty record, a
 * record holding the control parameters, or an on/off integer followed by a read of the answer.
 * Each constructor fixes the command number and stamps origin and destination; do_command then
 * uses the stream and leaves nonzero in status_ for success and 0 for failure. Where reInit is
 * overridden, it chooses between another try and removal from the queue.
 */
#include "master/ControlSends.h"

#include "api/common/CtlParms.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransactionName.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

EmptyControlCommand::EmptyControlCommand(int command, unsigned dest) : OutboundTransAction(command, SockStream) {
    origin(QV_XactMaster);
    destination(dest);
}

EmptyControlCommand::~EmptyControlCommand() = default;

void EmptyControlCommand::do_command() {
    // Without a stream nothing is written, and the 0 reports the send as failed.
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

DrainCommand::DrainCommand(unsigned dest) : EmptyControlCommand(DrainCmd, dest) {}
DrainCommand::~DrainCommand() = default;

ResumeCommand::ResumeCommand(unsigned dest) : EmptyControlCommand(ResumeCmd, dest) {}
ResumeCommand::~ResumeCommand() = default;

FlushCommand::FlushCommand() : EmptyControlCommand(FlushCmd, QV_XactCM) {}
FlushCommand::~FlushCommand() = default;

SuspendCommand::SuspendCommand() : EmptyControlCommand(SuspendCmd, QV_XactStartd) {}
SuspendCommand::~SuspendCommand() = default;

DumplogsCommand::DumplogsCommand(unsigned dest) : EmptyControlCommand(DumplogsCmd, dest) {}
DumplogsCommand::~DumplogsCommand() = default;
int DumplogsCommand::reInit(int) { return DEQUEUE; }

DumplocksCommand::DumplocksCommand(unsigned dest) : EmptyControlCommand(DumplocksCmd, dest) {}
DumplocksCommand::~DumplocksCommand() = default;
int DumplocksCommand::reInit(int) { return DEQUEUE; }

ParmsControlCommand::ParmsControlCommand(int command, CtlParms* parms)
    : OutboundTransAction(command, SockStream), ctlparms(parms) {
    origin(QV_XactMaster);
    destination(QV_XactStartd);
    if (ctlparms) ctlparms->get_ref(__PRETTY_FUNCTION__);
}

ParmsControlCommand::~ParmsControlCommand() {
    if (ctlparms) ctlparms->rel_ref(__PRETTY_FUNCTION__);
}

void ParmsControlCommand::do_command() {
    if (stream == nullptr || ctlparms == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    // The pointer is held as an Element so that the parameters are routed as a general element,
    // the way the on/off value below is.
    Element* e = ctlparms;
    status_ = stream->route(e);
    // The record is closed only after the parameters went through; a failed route keeps its 0.
    if (status_) status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

AcctEventCommand::AcctEventCommand(CtlParms* parms) : ParmsControlCommand(AcctEventCmd, parms) {}
AcctEventCommand::~AcctEventCommand() = default;

DrainClassCommand::DrainClassCommand(CtlParms* parms) : ParmsControlCommand(DrainClassCmd, parms) {}
DrainClassCommand::~DrainClassCommand() = default;

ResumeClassCommand::ResumeClassCommand(CtlParms* parms) : ParmsControlCommand(ResumeClassCmd, parms) {}
ResumeClassCommand::~ResumeClassCommand() = default;

BinaryControlCommand::BinaryControlCommand(int command, int on_off, unsigned dest, int retries)
    : OutboundTransAction(command, SockStream), _on_off(on_off), retries_left(retries) {
    origin(QV_XactMaster);
    destination(dest);
}

BinaryControlCommand::~BinaryControlCommand() = default;

void BinaryControlCommand::do_command() {
    const char* name = transaction_name(getCommand());
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, _on_off == 1 ? "on" : "off");
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    // Only 1 means on: a value such as 2 is sent as 0, and the log line above says "off" to match.
    Element* e = Element::allocate_int(_on_off == 1 ? 1 : 0);
    if (!stream->route(e)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
    if (!status_) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
    } else {
        stream->decode();
        int ack = -1;
        // status_ records that an integer arrived; its value is not examined. The rest of the
        // answer's record is skipped only when that read succeeded.
        status_ = stream->route(ack) ? 1 : 0;
        if (status_) stream->skiprecord();
    }
    e->deallocate();
}

int BinaryControlCommand::reInit(int) {
    // With the default of 3, three calls return RETRY while the count falls to 0, and the fourth
    // returns DEQUEUE.
    if (retries_left > 0) {
        --retries_left;
        return RETRY;
    }
    return DEQUEUE;
}

void BinaryControlCommand::set_thread_control() { Thread::loseControl(); }
