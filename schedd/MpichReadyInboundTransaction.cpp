/*
 * Reads a step id and a master port from the stream, records the port on the step and lets the
 * daemon try to pass it on. A failed read or an unknown step ends the command without any change.
 */
#include "schedd/MpichReadyInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

MpichReadyInboundTransaction::~MpichReadyInboundTransaction() = default;

void MpichReadyInboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    stream->decode();
    status_ = stream->route(sid);
    if (!status_) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
        return;
    }
    status_ = stream->route(master_port);
    if (!status_) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
        return;
    }
    dprintfx(D_FULLDEBUG | D_DAEMON, "MPICH_READY: Received port %d for step %s.\n", master_port, sid.c_str());
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(sid, "MpichReadyTx::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", sid.c_str());
        return;
    }
    // The peer must pass the owner check before the step changes. The lock spans both calls, so
    // the port sent is the one just recorded.
    if (d->stepOwnerCheck(*stream, ss, "MPICH_READY")) {
        ss->Lock("MpichReady::do_command");
        ss->masterPort(master_port);
        d->tryToSendMasterPort(ss);
        ss->UnLock("MpichReady::do_command");
    }
    // Reached after a failed owner check too, so findStep's reference is always returned.
    ss->rel_stepRef("MpichReadyTx::do_command->findStep");
}
