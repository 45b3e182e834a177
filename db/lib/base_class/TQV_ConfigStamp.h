#pragma once
// Table TQV_ConfigStamp: the change stamp of a cluster's configuration,
// raised in the transaction of every change. The cluster that has the row is
// the one whose configuration the database holds.
#include "base_class/DBTable.h"

class TQV_ConfigStamp : public DBTable {
public:
    enum Columns : uint64_t { COL_CLUSTER_ID = 0x1, COL_STAMP = 0x2 };

    int clusterID = 0;
    int64_t stamp = 0;

    const char* tableName() const override { return "TQV_ConfigStamp"; }
    int columnCount() const override { return 2; }
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQV_ConfigStamp); }
};
