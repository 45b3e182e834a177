// The thread that hands nodes woken for a step that will not run back to
// the power policy check, after the SUSPEND_WAIT minutes (1 to 10; else 60 s).
#include <cstdlib>
#include <cstring>

#include "resmgr/ResMgrDaemon.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

int suspendWaitSeconds() {
    const char* v = std::getenv("SUSPEND_WAIT");
    if (v == nullptr || *v == '\0') return 60;
    char* end = nullptr;
    const long minutes = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || minutes < 1 || minutes > 10) return 60;
    return static_cast<int>(minutes) * 60;
}

void AddPowerChkList(void* nodes) {
    const char* fn = "AddPowerChkList";
    dprintfx(D_FULLDEBUG, "%s: [EA]: begins.\n", fn);
    Vector<string> list(0, 5);
    if (auto* given = static_cast<Vector<string>*>(nodes)) {
        for (int i = 0; i < given->size(); ++i) list.insert((*given)[i]);
        delete given;
    }
    const int wait = suspendWaitSeconds();
    PowerClock::sleep(wait);
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) {
        for (int i = 0; i < list.size(); ++i) {
            dprintfx(D_FULLDEBUG, "%s: [EA]: add %s into policy check list %d s later.\n", fn, list[i].data(), wait);
            d->addNodePolicyChkList(list[i]);
        }
    }
    dprintfx(D_FULLDEBUG, "%s: [EA]: ends.\n", fn);
}
