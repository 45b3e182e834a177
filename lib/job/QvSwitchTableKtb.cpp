/*
 * Copies a network table's identity and one task row per entry into a KTB table, replacing the
 * rows already there.
 */
#include "fwork/KTB.h"
#include "job/QvSwitchTable.h"

void QvSwitchTable::ktbTable(KtbTable& out) {
    out.job_key = jobKey;
    out.step_id = jobStepId;
    out.context_id = contextId;
    out.table_id = tableId;
    out.network_id = networkId;
    out.tasks.clear();
    for (const QvSwitchTableEntry& e : entries())
        out.tasks.push_back({e.task_id, e.adapter_window, e.logical_id, e.switch_node, e.lmc, e.port_number});
}
