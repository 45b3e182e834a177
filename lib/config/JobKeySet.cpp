/*
 * Routes a key set as its name and then its start number, with the same calls for reading and
 * writing.
 */
#include "config/JobKeySet.h"

#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

JobKeySet::~JobKeySet() = default;

Context* JobKeySet::createNew() { return new JobKeySet(); }

namespace {
// Logs the outcome of one step and hands ok back unchanged, so routeFastPath can wrap each route
// call in it and stop at the first failure.
int traced(int ok, const char* name, QV_Specification spec, const char* where) {
    if (ok) {
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name, static_cast<long>(spec), where);
    } else {
        dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), name, static_cast<long>(spec), where);
    }
    return ok;
}
}  // namespace

int JobKeySet::routeFastPath(QvStream& s) {
    if (!traced(s.route(_name), "_name", QV_VarJobKeySet_name, __PRETTY_FUNCTION__)) return 0;
    return traced(s.route(_job_key_range_start), "_job_key_range_start", QV_VarJobKeySet_job_key_range_start,
                  __PRETTY_FUNCTION__);
}
