/*
 * Registers JobSummary with the type registry at load time and maps its name and five counts to
 * attribute identifiers.
 */
#include "job/JobSummary.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The constant exists for its initializer, which runs the registration during static
// initialization.
const bool installed = [] {
    TypeRegistry::install<JobSummary>(QV_JobSummaryType);
    return true;
}();
}  // namespace

JobSummary::~JobSummary() = default;

// A null key matches nothing. Any other key is turned into text first, so its text decides, not
// its element type.
int JobSummary::matches(Element* e) {
    if (e == nullptr) return 0;
    string text;
    e->to_string(text);
    return text == _name ? 1 : 0;
}

const AttributeTable& JobSummary::table() {
    static const AttributeTable t = AttributeTable::of<JobSummary, Context>(
        attr<&JobSummary::_name>(QV_VarJobSummaryName, "name"),
        attr<&JobSummary::_running_count>(QV_VarJobSummaryRunningCount, "running_count"),
        attr<&JobSummary::_pending_count>(QV_VarJobSummaryPendingCount, "pending_count"),
        attr<&JobSummary::_waiting_count>(QV_VarJobSummaryWaitingCount, "waiting_count"),
        attr<&JobSummary::_held_count>(QV_VarJobSummaryHeldCount, "held_count"),
        attr<&JobSummary::_preempted_count>(QV_VarJobSummaryPreemptedCount, "preempted_count"));
    return t;
}
