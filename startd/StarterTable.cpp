#include "startd/StarterTable.h"

#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void StarterTable::drain(DrainType type) {
    unsigned prev = global_state_.load();
    if (prev & DRAINED) {
        dprintfx(D_ALWAYS, "Already drained. DRAIN command ignored.\n");
        return;
    }
    dprintfx(D_ALWAYS, "Got DRAIN command, type = %d.\n", static_cast<int>(type));
    unsigned next;
    do {
        next = (prev | DRAINING | DRAINED) & ~FLUSHING;
    } while (!global_state_.compare_exchange_weak(prev, next));
    // The managers hear of it with the next report, which is due at once.
    Startd::forceUpdate();
}
