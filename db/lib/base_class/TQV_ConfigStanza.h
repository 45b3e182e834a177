#pragma once
// Table TQV_ConfigStanza: the stanzas of a cluster's configuration other
// than the machines, one row per key; seq keeps the order in which they were
// written.
#include "base_class/DBTable.h"

class TQV_ConfigStanza : public DBTable {
public:
    enum Columns : uint64_t {
        COL_CLUSTER_ID = 0x1,
        COL_TYPE = 0x2,
        COL_LABEL = 0x4,
        COL_KEY = 0x8,
        COL_VALUE = 0x10,
        COL_SEQ = 0x20,
    };

    int clusterID = 0;
    string type;   // the stanza type word, up to 32 characters
    string label;  // up to 256 characters
    string key;    // up to 256 characters
    string value;  // as written, up to 1 MiB
    int seq = 0;

    const char* tableName() const override { return "TQV_ConfigStanza"; }
    int columnCount() const override;
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQV_ConfigStanza); }
};
