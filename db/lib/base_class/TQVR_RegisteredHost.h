#pragma once
// Table TQVR_RegisteredHost: the hosts that took their configuration from a
// master, written by the procedures SPQVR_RegisterHost and SPQVR_DeregisterHost.
#include "base_class/DBTable.h"

class TQVR_RegisteredHost : public DBTable {
public:
    enum Columns : uint64_t { COL_HOST_NAME = 0x1, COL_MASTER_HOST = 0x2 };

    string host_name;    // up to 256 characters
    string master_host;  // up to 256 characters

    const char* tableName() const override { return "TQVR_RegisteredHost"; }
    int columnCount() const override;
    const DBColumn* columnInfo(int i) const override;
    DBField field(int i) override;
    const std::type_info& typeinfo() const override { return typeid(TQVR_RegisteredHost); }
};
