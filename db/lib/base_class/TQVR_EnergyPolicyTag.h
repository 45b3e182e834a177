/*
 * Holds one row of tag data in plain members that DBTable reads and writes through field().
 * DBSchema keys the table on clusterID, userid, energy_tag_name and frequency together, so the
 * same tag name may occur for different users.
 */
#pragma once
// Table TQVR_EnergyPolicyTag: one row per tag and frequency.
#include "base_class/DBTable.h"

class TQVR_EnergyPolicyTag : public DBTable {
public:
    // Bit i selects column i. COL_ALL is the sum of the eleven bits, 2^11 - 1 = 0x7ff, and must
    // grow with a new column.
    enum Columns : uint64_t {
        COL_ENERGY_TAG_NAME = 0x1,
        COL_USERID = 0x2,
        COL_FREQUENCY = 0x4,
        COL_CLUSTER_ID = 0x8,
        COL_JOB_STEP_ID = 0x10,
        COL_USER_NAME = 0x20,
        COL_LAST_USED_TIME = 0x40,
        COL_POWER = 0x80,
        COL_ENERGY_SAVING_PCT = 0x100,
        COL_EXEC_TIME = 0x200,
        COL_PERF_DEGRAD_PCT = 0x400,
        COL_ALL = 0x7ff,
    };

    string energy_tag_name;  // up to 256 characters
    int userid = 0;
    int frequency = 0;
    int clusterID = 0;
    string job_step_id;  // up to 280 characters
    string user_name;    // up to 256 characters
    int64_t last_used_time = 0;
    double power = 0;
    double energy_saving_pct = 0;
    int exec_time = 0;
    double perf_degrad_pct = 0;

    const char* tableName() const override { return "TQVR_EnergyPolicyTag"; }
    int columnCount() const override;
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQVR_EnergyPolicyTag); }
};
