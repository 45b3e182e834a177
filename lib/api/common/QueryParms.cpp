/*
 * Registers the query parameters with the type registry during static initialisation and
 * describes, in one table, which member goes with which attribute code and name.
 */
#include "api/common/QueryParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The variable exists only so that its initialiser runs; nothing reads its value.
const bool installed = [] {
    TypeRegistry::install<QueryParms>(QV_QueryParmsType);
    return true;
}();
}  // namespace

QueryParms::~QueryParms() = default;

// The table is built on the first call and shared by all objects from then on; the language
// guarantees that a local static is initialised once even if threads arrive together. CmdParms is
// named as the base, so the rows list only the members of this class. A row binds its member at
// compile time through a member pointer, so renaming a member breaks the build here, while a wrong
// code or name would still compile.
const AttributeTable& QueryParms::table() {
    static const AttributeTable t = AttributeTable::of<QueryParms, CmdParms>(
        attr<&QueryParms::_flag>(QV_VarQueryParmsFlag, "flag"),
        attr<&QueryParms::userList>(QV_VarQueryParmsUserList, "user_list"),
        attr<&QueryParms::hostList>(QV_VarQueryParmsHostList, "host_list"),
        attr<&QueryParms::jobList>(QV_VarQueryParmsJobList, "job_list"),
        attr<&QueryParms::stepList>(QV_VarQueryParmsStepList, "step_list"),
        attr<&QueryParms::classList>(QV_VarQueryParmsClassList, "class_list"),
        attr<&QueryParms::groupList>(QV_VarQueryParmsGroupList, "group_list"),
        attr<&QueryParms::reservationList>(QV_VarQueryParmsReservationList, "reservation_list"),
        attr<&QueryParms::clusterList>(QV_VarQueryParmsClusterList, "cluster_list"),
        attr<&QueryParms::machineGroupList>(QV_VarQueryParmsMachineGroupList, "machine_group_list"),
        attr<&QueryParms::regionList>(QV_VarQueryParmsRegionList, "region_list"),
        attr<&QueryParms::blockList>(QV_VarQueryParmsBlockList, "block_list"),
        attr<&QueryParms::partitionList>(QV_VarQueryParmsPartitionList, "partition_list"),
        attr<&QueryParms::dataFilter>(QV_VarQueryParmsDataFilter, "data_filter"),
        attr<&QueryParms::queryType>(QV_VarQueryParmsQueryType, "query_type"),
        attr<&QueryParms::objectType>(QV_VarQueryParmsObjectType, "object_type"),
        attr<&QueryParms::maxItems>(QV_VarQueryParmsMaxItems, "max_items"),
        attr<&QueryParms::daemonType>(QV_VarQueryParmsDaemonType, "daemon_type"),
        attr<&QueryParms::specList>(QV_VarQueryParmsSpecList, "spec_list"),
        attr<&QueryParms::energyTagList>(QV_VarQueryParmsEnergyTagList, "energy_tag_list"));
    return t;
}
