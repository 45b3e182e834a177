/*
 * Gives DBTable the two text columns of the host table and the members behind them; column order,
 * case numbers and Columns bits must agree.
 */
#include "base_class/TQVR_RegisteredHost.h"

namespace {
const DBColumn kColumns[] = {
    {"host_name", DBType::Text, 256},
    {"master_host", DBType::Text, 256},
};
}

int TQVR_RegisteredHost::columnCount() const {
    return 2;
}

const DBColumn* TQVR_RegisteredHost::columnInfo(int i) const {
    return i >= 0 && i < columnCount() ? &kColumns[i] : nullptr;
}

DBField TQVR_RegisteredHost::field(int i) {
    switch (i) {
        case 0: return DBField::of(host_name);
        case 1: return DBField::of(master_host);
    }
    return DBObj::field(i);
}
