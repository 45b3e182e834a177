/*
 * Each functor hands one table operation to the adapter and turns its int result into the
 * traversal's go-on or stop answer. Unload, preempt, consume, free and enable keep the first
 * nonzero result in rc and go on; disable and check-for-disable stop at a failure. The load
 * functor also gathers a per-protocol record over its calls, so one object has to serve a whole
 * traversal.
 */
#include "startd/StepSwitchTableFunctor.h"

#include "config/QvAdapter.h"
#include "job/QvSwitchTable.h"
#include "job/Step.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
// A later success does not hide an earlier failure from the caller.
void keep(int& rc, int r) {
    // Results of 0, 5 and 7 in turn leave rc at 5.
    if (rc == 0) rc = r;
}
const char* stepId(Step* step) { return step != nullptr ? step->id().data() : ""; }
}  // namespace

int LoadSWT::operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) {
    int at = -1;
    for (int i = 0; i < seen_protocols.size(); ++i)
        if (seen_protocols[i] == swt->protocol) at = i;
    // The first table of a protocol adds one entry to both vectors, which keeps them the same
    // length so that one index serves both.
    if (at < 0) {
        seen_protocols.insert(swt->protocol);
        protocol_successfully_loaded.insert(0);
        at = seen_protocols.size() - 1;
    }
    _status = swa->loadSwitchTable(*step, swt, _msg);
    if (_status == 0) {
        // Set on success and not cleared by a later failure: one loaded table is enough to mark
        // its protocol.
        protocol_successfully_loaded[at] = 1;
        return 1;
    }
    // The adapter is asked only after a failed load. When it does not need all its tables, the
    // answer is 1 and the failure shows only in _status, until the next load overwrites it.
    allSwitchTablesRequired = swa->allSwitchTablesRequired() ? 1 : 0;
    return allSwitchTablesRequired == 1 ? 0 : 1;
}

int UnloadSWT::operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) {
    keep(rc, swa->unloadSwitchTable(*step, swt, _msg));
    return 1;
}

int PreemptSWT::operator()(QvAdapter* swa, Step*, QvSwitchTable* swt) {
    keep(rc, swa->preemptSwitchTable(swt, _msg));
    return 1;
}

int ConsumeSWT::operator()(QvAdapter* swa, Step*, QvSwitchTable* swt) {
    keep(rc, swa->consumeSwitchTable(swt, _msg));
    return 1;
}

int FreeSWT::operator()(QvAdapter* swa, Step*, QvSwitchTable* swt) {
    keep(rc, swa->freeSwitchTable(swt, _msg));
    return 1;
}

int EnableSWT::operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) {
    const int r = swa->actSwitchTable(*swt, CSS_ENABLE);
    keep(rc, r);
    if (r != 0)
        dprintfx(D_ALWAYS, "%s enable FAILED for %s on adapter %s.\n", _name.data(), stepId(step),
                 swa->adapterName().data());
    return 1;
}

int DisableSWT::operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) {
    // Assigned, not kept: a failure stops the traversal, so the last result is also the first
    // failure.
    rc = swa->actSwitchTable(*swt, CSS_DISABLE);
    if (rc == 0) return 1;
    dprintfx(D_ALWAYS, "%s disable FAILED for %s on adapter %s.\n", _name.data(), stepId(step),
             swa->adapterName().data());
    return 0;
}

int CheckForDisableSWT::operator()(QvAdapter* swa, Step* step, QvSwitchTable* swt) {
    rc = swa->actSwitchTable(*swt, CSS_CHECKFORDISABLE);
    if (rc == 0) return 1;
    dprintfx(D_ALWAYS, "%s check for disable FAILED for %s on adapter %s.\n", _name.data(), stepId(step),
             swa->adapterName().data());
    return 0;
}
