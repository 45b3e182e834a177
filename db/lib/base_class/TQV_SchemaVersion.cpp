/*
 * Describes a one-column table: index 0 is version, other indexes give nullptr or the base class's
 * field.
 */
#include "base_class/TQV_SchemaVersion.h"

namespace {
const DBColumn kColumns[] = {{"version", DBType::Integer, 0}};
}

const DBColumn* TQV_SchemaVersion::columnInfo(int i) const {
    return i == 0 ? &kColumns[0] : nullptr;
}

DBField TQV_SchemaVersion::field(int i) {
    if (i == 0) return DBField::of(version);
    return DBObj::field(i);
}
