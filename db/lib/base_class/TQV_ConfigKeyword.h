#pragma once
// Table TQV_ConfigKeyword: the global keywords and the machines' keys of a
// cluster's configuration, one row each. The host "default" holds the
// globals and the default machine's keys (see QvConfigDatabase); seq keeps
// the order in which they were written.
#include "base_class/DBTable.h"

class TQV_ConfigKeyword : public DBTable {
public:
    enum Columns : uint64_t {
        COL_CLUSTER_ID = 0x1,
        COL_HOST = 0x2,
        COL_KEYWORD = 0x4,
        COL_VALUE = 0x8,
        COL_EXPANDABLE = 0x10,
        COL_SEQ = 0x20,
    };

    int clusterID = 0;
    string host;     // up to 256 characters
    string keyword;  // up to 256 characters
    string value;    // as written, up to 1 MiB
    int expandable = 0;  // 1 when the value holds $(NAME) references
    int seq = 0;

    const char* tableName() const override { return "TQV_ConfigKeyword"; }
    int columnCount() const override;
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQV_ConfigKeyword); }
};
