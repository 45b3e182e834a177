#pragma once
// A modification of steps: one item kind (with flag bits) and one value per
// item, the full ids of the steps to change and their job ids, and the
// requester's messages.
#include <vector>

#include "api/common/CmdParms.h"
#include "util/Vector.h"

class Element;

class QvModifyParms : public CmdParms {
public:
    enum QV_modify_op : int {
        UNUSED_EXECUTION_FACTOR = 0,
        CONSUMABLE_CPUS = 1,
        CONSUMABLE_MEMORY = 2,
        WCLIMIT_ADD_MIN = 3,
        JOB_CLASS = 4,
        ACCOUNT_NO = 5,
        STEP_PREEMPTABLE = 6,
        SYSPRIO = 7,
        WZ_SIZE = 8,
        WZ_SHAPE = 9,
        WZ_CONNECTIVITY = 10,
        WZ_BLOCK = 11,
        WZ_ROTATE = 12,
        WZ_REQUIREMENTS = 13,
        WZ_NODE_CONFIGURATION = 14,
        RESOURCES = 15,
        NODE_RESOURCES = 16,
        CLUSTER_OPTION = 17,
        DSTG_RESOURCES = 18,
        WZ_PARTITION_TYPE = 19,
        WZ_USER_LIST = 20,
        STARTDATE = 21,
        WALL_CLOCK_LIMIT = 22,
        JOB_TRACE = 23,
        DYNAMIC_TRACE = 24,
        MAX_MODIFY_OP = 25,
    };
    // Bits of a type word besides the kind.
    static constexpr int FLAG_HARD_WALL_CLOCK = 0x10000;
    static constexpr int FLAG_SOFT_WALL_CLOCK = 0x100000;
    static constexpr int FLAG_GANG_OR_API = 0x1000;
    static constexpr int FlagBits = FLAG_HARD_WALL_CLOCK | FLAG_SOFT_WALL_CLOCK | FLAG_GANG_OR_API;

    explicit QvModifyParms(CmdType origin) : CmdParms(origin) {}
    QvModifyParms() : CmdParms(CMD_FROM_USER) {}
    ~QvModifyParms() override;
    QvModifyParms(const QvModifyParms&) = delete;
    QvModifyParms& operator=(const QvModifyParms&) = delete;

    QV_Type sub_type() const override { return QV_ModifyParmsType; }
    const char* type_name() const override { return "QvModifyParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // One item: its type word and its value (an int, int64 or string
    // element, taken over).
    void addItem(int type, Element* value);
    // The value of item i; null when there is none.
    Element* data(int i) const;
    int dataCount() const { return static_cast<int>(dataList.size()); }

    Vector<int> typeList{0, 5};
    Vector<String> stepList{0, 5};  // full step ids, the ones to change
    Vector<String> jobList{0, 5};
    String messages;

private:
    Element* dataListElement() const;
    int dataListFromPeer(Element* e);
    void clearData();
    std::vector<Element*> dataList;
};
