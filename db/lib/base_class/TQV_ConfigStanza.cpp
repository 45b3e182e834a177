/*
 * Pairs each column index with its description and its member. kColumns, the switch in field() and
 * the COL_ bits follow one order, so index 4 is value, bit 0x10. Other indexes give nullptr or the
 * base class's field.
 */
#include "base_class/TQV_ConfigStanza.h"

namespace {
const DBColumn kColumns[] = {
    {"clusterID", DBType::Integer, 0}, {"type", DBType::Text, 32},
    {"label", DBType::Text, 256},      {"key", DBType::Text, 256},
    {"value", DBType::Text, 1 << 20},  {"seq", DBType::Integer, 0},
};
}

int TQV_ConfigStanza::columnCount() const {
    return 6;
}

const DBColumn* TQV_ConfigStanza::columnInfo(int i) const {
    return i >= 0 && i < columnCount() ? &kColumns[i] : nullptr;
}

DBField TQV_ConfigStanza::field(int i) {
    switch (i) {
        case 0: return DBField::of(clusterID);
        case 1: return DBField::of(type);
        case 2: return DBField::of(label);
        case 3: return DBField::of(key);
        case 4: return DBField::of(value);
        case 5: return DBField::of(seq);
    }
    return DBObj::field(i);
}
