/*
 * Maps the cluster table for DBTable and resolves a cluster name to its id with a one-column
 * query.
 */
#include "base_class/TQV_Cluster.h"

#include "base_class/TxObject.h"

namespace {
const DBColumn kColumns[] = {
    {"clusterID", DBType::Integer, 0},
    {"cluster_name", DBType::Text, 256},
};
}

int TQV_Cluster::columnCount() const {
    return 2;
}

const DBColumn* TQV_Cluster::columnInfo(int i) const {
    return i >= 0 && i < columnCount() ? &kColumns[i] : nullptr;
}

DBField TQV_Cluster::field(int i) {
    switch (i) {
        case 0: return DBField::of(clusterID);
        case 1: return DBField::of(cluster_name);
    }
    return DBObj::field(i);
}

int TQV_Cluster::lookupID(TxObject& tx, const char* clusterName) {
    TQV_Cluster row;
    // Only the id is selected, so the fetch leaves cluster_name empty.
    row.setBitMap(COL_CLUSTER_ID);
    // A null name is looked up as an empty one. The schema keeps cluster_name unique, so one fetch
    // is enough.
    if (tx.query(row, DBCondition().equals("cluster_name", clusterName ? clusterName : "")) != 0)
        return -1;
    int id = tx.fetch(row) == 0 ? row.clusterID : -1;
    tx.close(row);
    return id;
}
