/*
 * Describes the coefficient table to DBTable, which builds its statements from the column list and
 * the field addresses given here.
 */
#include "base_class/TQVR_EnergyCoEfficients.h"

namespace {
// The position ties three lists together: coeff_a is index 2 here, case 2 in field() and bit 0x4
// (1 << 2) in Columns. Inserting a column means renumbering all of them.
const DBColumn kColumns[] = {
    {"frequency", DBType::Integer, 0}, {"clusterID", DBType::Integer, 0},
    {"coeff_a", DBType::Double, 0},    {"coeff_b", DBType::Double, 0},
    {"coeff_c", DBType::Double, 0},    {"coeff_d", DBType::Double, 0},
    {"coeff_e", DBType::Double, 0},    {"coeff_f", DBType::Double, 0},
};
}

int TQVR_EnergyCoEfficients::columnCount() const {
    return 8;
}

// Gives null outside 0 to 7.
const DBColumn* TQVR_EnergyCoEfficients::columnInfo(int i) const {
    return i >= 0 && i < columnCount() ? &kColumns[i] : nullptr;
}

DBField TQVR_EnergyCoEfficients::field(int i) {
    switch (i) {
        case 0: return DBField::of(frequency);
        case 1: return DBField::of(clusterID);
        case 2: return DBField::of(coeff_a);
        case 3: return DBField::of(coeff_b);
        case 4: return DBField::of(coeff_c);
        case 5: return DBField::of(coeff_d);
        case 6: return DBField::of(coeff_e);
        case 7: return DBField::of(coeff_f);
    }
    return DBObj::field(i);
}
