/*
 * Supplies the column list and field addresses from which DBTable generates statements, bindings
 * and reads for the energy tag rows.
 */
#include "base_class/TQVR_EnergyPolicyTag.h"

namespace {
// The order must match field() and the bits of Columns: power is index 7, case 7 and 0x80. Each
// type must also agree with the member's own type, since dump() and fetch_col() cast the address
// by it.
const DBColumn kColumns[] = {
    {"energy_tag_name", DBType::Text, 256},   {"userid", DBType::Integer, 0},
    {"frequency", DBType::Integer, 0},        {"clusterID", DBType::Integer, 0},
    {"job_step_id", DBType::Text, 280},       {"user_name", DBType::Text, 256},
    {"last_used_time", DBType::BigInt, 0},    {"power", DBType::Double, 0},
    {"energy_saving_pct", DBType::Double, 0}, {"exec_time", DBType::Integer, 0},
    {"perf_degrad_pct", DBType::Double, 0},
};
}

// Must equal the length of kColumns, because columnInfo() uses it as the bound of the array.
int TQVR_EnergyPolicyTag::columnCount() const {
    return 11;
}

const DBColumn* TQVR_EnergyPolicyTag::columnInfo(int i) const {
    return i >= 0 && i < columnCount() ? &kColumns[i] : nullptr;
}

DBField TQVR_EnergyPolicyTag::field(int i) {
    switch (i) {
        case 0: return DBField::of(energy_tag_name);
        case 1: return DBField::of(userid);
        case 2: return DBField::of(frequency);
        case 3: return DBField::of(clusterID);
        case 4: return DBField::of(job_step_id);
        case 5: return DBField::of(user_name);
        case 6: return DBField::of(last_used_time);
        case 7: return DBField::of(power);
        case 8: return DBField::of(energy_saving_pct);
        case 9: return DBField::of(exec_time);
        case 10: return DBField::of(perf_degrad_pct);
    }
    return DBObj::field(i);
}
