/*
 * Gives DBTable the columns and member addresses of the keyword rows, with the same index in both
 * lists and in the Columns bits.
 */
#include "base_class/TQV_ConfigKeyword.h"

namespace {
// The width of value is 1 << 20 = 1048576 characters, which createTable() turns into the VARCHAR
// length or the SQLite length check.
const DBColumn kColumns[] = {
    {"clusterID", DBType::Integer, 0},   {"host", DBType::Text, 256},
    {"keyword", DBType::Text, 256},      {"value", DBType::Text, 1 << 20},
    {"expandable", DBType::Integer, 0},  {"seq", DBType::Integer, 0},
};
}

int TQV_ConfigKeyword::columnCount() const {
    return 6;
}

const DBColumn* TQV_ConfigKeyword::columnInfo(int i) const {
    return i >= 0 && i < columnCount() ? &kColumns[i] : nullptr;
}

DBField TQV_ConfigKeyword::field(int i) {
    switch (i) {
        case 0: return DBField::of(clusterID);
        case 1: return DBField::of(host);
        case 2: return DBField::of(keyword);
        case 3: return DBField::of(value);
        case 4: return DBField::of(expandable);
        case 5: return DBField::of(seq);
    }
    return DBObj::field(i);
}
