#pragma once
// Table TQVR_EnergyCoEfficients: one row per frequency of a cluster, with the
// six coefficients of the power (a, b, c) and time (d, e, f) models.
#include "base_class/DBTable.h"

class TQVR_EnergyCoEfficients : public DBTable {
public:
    enum Columns : uint64_t {
        COL_FREQUENCY = 0x1,
        COL_CLUSTER_ID = 0x2,
        COL_COEFF_A = 0x4,
        COL_COEFF_B = 0x8,
        COL_COEFF_C = 0x10,
        COL_COEFF_D = 0x20,
        COL_COEFF_E = 0x40,
        COL_COEFF_F = 0x80,
    };

    int frequency = 0;
    int clusterID = 0;
    double coeff_a = 0, coeff_b = 0, coeff_c = 0, coeff_d = 0, coeff_e = 0, coeff_f = 0;

    const char* tableName() const override { return "TQVR_EnergyCoEfficients"; }
    int columnCount() const override;
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQVR_EnergyCoEfficients); }
};
