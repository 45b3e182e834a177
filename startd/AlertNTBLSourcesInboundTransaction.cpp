/*
 * Reads a step id from the stream, looks the step up and marks the sending machine as a ready
 * target of it. The handler writes nothing back.
 */
#include "startd/AlertNTBLSourcesInboundTransaction.h"

#include <cerrno>

#include "sdo/stream/QvStream.h"
#include "startd/NetworkTableInboundTransaction.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

AlertNTBLSourcesInboundTransaction::~AlertNTBLSourcesInboundTransaction() = default;

void AlertNTBLSourcesInboundTransaction::do_command() {
    static const char* fn = "virtual void AlertNTBLSourcesInboundTransaction::do_command()";
    stream->decode();
    string step_id;
    if (!(status_ = stream->route(step_id))) {
        dprintfx(D_ALWAYS, "AlertNTBLSoucres: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    StartdStep* step = NetworkTableInboundTransaction::lookupStep(step_id);
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "AlertNTBLSoucres: Unable to locate job data for step %s.\n", step_id.data());
        // status_ keeps the nonzero result of the read, so an unknown step is logged but is not a
        // failed command.
        return;
    }
    // If the sender is not a StartdMachine the step is left as it is, but its reference is still
    // released below.
    if (auto* target = dynamic_cast<StartdMachine*>(machine)) step->markTargetReady(target);
    StartdStep::relRef(step, fn, __LINE__);
}
