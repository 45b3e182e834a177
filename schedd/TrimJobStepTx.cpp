/*
 * Lets a step into the routed job only when its id matches; an element that isn't a step passes.
 */
#include "schedd/TrimJobStepTx.h"

#include "job/Step.h"
#include "util/dprintf.h"

int TrimJobStepTx::enableRoute(Element* e) {
    Step* s = dynamic_cast<Step*>(e);
    if (s == nullptr) return 1;
    if (s->id() != _step_id) return 0;
    dprintfx(D_DAEMON, "JOB_START: Including step %s in job buffer.\n", _step_id.c_str());
    return 1;
}
