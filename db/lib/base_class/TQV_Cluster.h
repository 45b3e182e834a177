#pragma once
// Table TQV_Cluster: the clusters of the configuration database, id by name.
#include "base_class/DBTable.h"

class TxObject;

class TQV_Cluster : public DBTable {
public:
    enum Columns : uint64_t { COL_CLUSTER_ID = 0x1, COL_CLUSTER_NAME = 0x2 };

    int clusterID = 0;
    string cluster_name;  // up to 256 characters

    const char* tableName() const override { return "TQV_Cluster"; }
    int columnCount() const override;
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQV_Cluster); }

    // The id of the named cluster; -1 when there is none, or no table.
    static int lookupID(TxObject& tx, const char* clusterName);
};
