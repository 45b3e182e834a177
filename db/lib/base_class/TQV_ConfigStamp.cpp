/*
 * Ties column index 0 to clusterID and 1 to stamp; kColumns, field() and the COL_ bits must keep
 * that same order.
 */
#include "base_class/TQV_ConfigStamp.h"

namespace {
const DBColumn kColumns[] = {
    {"clusterID", DBType::Integer, 0},
    {"stamp", DBType::BigInt, 0},
};
}

const DBColumn* TQV_ConfigStamp::columnInfo(int i) const {
    return i >= 0 && i < columnCount() ? &kColumns[i] : nullptr;
}

DBField TQV_ConfigStamp::field(int i) {
    switch (i) {
        case 0: return DBField::of(clusterID);
        case 1: return DBField::of(stamp);
    }
    return DBObj::field(i);
}
