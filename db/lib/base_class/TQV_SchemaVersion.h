#pragma once
// Table TQV_SchemaVersion: the one row that says which schema the database holds.
#include "base_class/DBTable.h"

class TQV_SchemaVersion : public DBTable {
public:
    enum Columns : uint64_t { COL_VERSION = 0x1 };

    int version = 0;

    const char* tableName() const override { return "TQV_SchemaVersion"; }
    int columnCount() const override { return 1; }
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQV_SchemaVersion); }
};
