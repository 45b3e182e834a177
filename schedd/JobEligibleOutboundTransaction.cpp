/*
 * Sends a step's id and eligibility time to the peer as one record, with the step supplied by the
 * ScheddStep given at construction.
 */
#include "schedd/JobEligibleOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

JobEligibleOutboundTransaction::JobEligibleOutboundTransaction(ScheddStep* s)
    : OutboundStepTransAction(JobEligibleCmd, SockStream, s, REQUEUE) {}

void JobEligibleOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "Sent JOB_ELIGIBLE_TIME (%d) for %s\n", getCommand(), ss->ssid().c_str());
    stream->encode();
    string id = ss->ssid();
    // The time travels as an int, so the casts keep only its low 32 bits; 1700000000 goes through
    // unchanged.
    int eligible = static_cast<int>(static_cast<unsigned int>(static_cast<uint64_t>(ss->step()->eligible())));
    status_ = stream->route(id) && stream->route(eligible) && stream->endofrecord(TRUE);
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to resmgr on %s\n",
                 peerMachine() != nullptr ? peerMachine()->name().c_str() : "");
}
