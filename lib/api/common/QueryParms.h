#pragma once
// The parameters of a query: what to ask about (a flag word), the name lists
// that filter the answer and the attribute numbers wanted.
#include "api/common/CmdParms.h"

// The query flag word's bits that the resource manager's queries read.
enum QueryFlags : int {
    QUERY_ALL = 0x1,
    QUERY_STEPID = 0x4,
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_MEDIUM = 0x40000,
    QUERY_ENERGY = 0x100000,
    QUERY_ETAGNAME = 0x200000,
    QUERY_CAPPING = 0x1000000,
};

class QueryParms : public CmdParms {
public:
    explicit QueryParms(CmdType origin) : CmdParms(origin) {}
    // The creation function's form: a query from a user.
    QueryParms() : CmdParms(CMD_FROM_USER) {}
    ~QueryParms() override;

    QV_Type sub_type() const override { return QV_QueryParmsType; }
    const char* type_name() const override { return "QueryParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int getFlag() const { return _flag; }
    void setFlag(int f) { _flag = f; }

    Vector<string> userList{0, 5};
    Vector<string> hostList{0, 5};
    Vector<string> jobList{0, 5};
    Vector<string> stepList{0, 5};
    Vector<string> classList{0, 5};
    Vector<string> groupList{0, 5};
    Vector<string> reservationList{0, 5};
    Vector<string> clusterList{0, 5};
    Vector<string> machineGroupList{0, 5};
    Vector<string> regionList{0, 5};
    Vector<string> blockList{0, 5};
    Vector<string> partitionList{0, 5};
    int dataFilter = -1;
    int queryType = -1;
    int objectType = -1;
    int maxItems = -1;
    int daemonType = 0;
    Vector<int> specList{0, 5};
    // Energy tag names (the tag query).
    Vector<string> energyTagList{0, 5};

private:
    int _flag = 0;
};
