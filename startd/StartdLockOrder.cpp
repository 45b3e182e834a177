/*
 * Each thread keeps a bit mask of the locks it holds. acquiring tests the wanted lock against that
 * mask before adding it, and released takes it out. A clash is logged and counted over all
 * threads, but nothing is refused.
 */
#include "startd/StartdLockOrder.h"

#include <atomic>

#include "util/dprintf.h"

namespace {
thread_local unsigned held = 0;
std::atomic<int> bad{0};

const char* nameOf(StartdLockOrder::Lock l) {
    switch (l) {
    case StartdLockOrder::BAD_ADAPTERS: return "bad adapters lock";
    case StartdLockOrder::MACHINE: return "machine lock";
    case StartdLockOrder::INSTANCE: return "machine group instance lock";
    default: return "configuration lock";
    }
}
}  // namespace

void StartdLockOrder::acquiring(Lock l) {
    unsigned forbidden = 0;
    switch (l) {
    case BAD_ADAPTERS: forbidden = MACHINE | INSTANCE | BAD_ADAPTERS; break;
    case MACHINE: forbidden = INSTANCE | BAD_ADAPTERS | MACHINE; break;
    case INSTANCE: forbidden = BAD_ADAPTERS | INSTANCE; break;
    case CONFIG: forbidden = MACHINE | INSTANCE | BAD_ADAPTERS; break;
    }
    if (held & forbidden) {
        ++bad;
        // Taking MACHINE with INSTANCE held: 0x4 & 0x7 is 0x4, so it counts.
        dprintfx(D_ALWAYS, "Lock order: %s taken while holding 0x%x.\n", nameOf(l), held);
    }
    held |= l;
}

void StartdLockOrder::released(Lock l) { held &= ~static_cast<unsigned>(l); }

int StartdLockOrder::violations() { return bad.load(); }
void StartdLockOrder::resetViolations() { bad = 0; }
