/*
 * Registers ClusterInfo with the type registry and describes its fields in one shared attribute
 * table. The registration runs when the program is loaded, the table is built on the first call of
 * table().
 */
#include "job/ClusterInfo.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The variable exists for its initialiser: installing the type is the side effect, and the value
// true is not read here.
const bool installed = [] {
    TypeRegistry::install<ClusterInfo>(QV_ClusterInfoType);
    return true;
}();
}  // namespace

ClusterInfo::~ClusterInfo() = default;

const AttributeTable& ClusterInfo::table() {
    // remoteStep has no entry, so this table does not carry what isRemote() answers; an object
    // just made starts with 0 until local code sets it. The four lists are entered the same way as
    // the single values.
    static const AttributeTable t = AttributeTable::of<ClusterInfo, Context>(
        attr<&ClusterInfo::schedulingCluster>(QV_VarClusterInfoSchedulingCluster, "scheduling_cluster"),
        attr<&ClusterInfo::submittingCluster>(QV_VarClusterInfoSubmittingCluster, "submitting_cluster"),
        attr<&ClusterInfo::sendingCluster>(QV_VarClusterInfoSendingCluster, "sending_cluster"),
        attr<&ClusterInfo::requestedCluster>(QV_VarClusterInfoRequestedCluster, "requested_cluster"),
        attr<&ClusterInfo::sendingSchedd>(QV_VarClusterInfoSendingSchedd, "sending_schedd"),
        attr<&ClusterInfo::jobidSchedd>(QV_VarClusterInfoJobidSchedd, "jobid_schedd"),
        attr<&ClusterInfo::cmdCluster>(QV_VarClusterInfoCmdCluster, "cmd_cluster"),
        attr<&ClusterInfo::cmdHost>(QV_VarClusterInfoCmdHost, "cmd_host"),
        attr<&ClusterInfo::submittingUser>(QV_VarClusterInfoSubmittingUser, "submitting_user"),
        attr<&ClusterInfo::metric>(QV_VarClusterInfoMetric, "metric"),
        attr<&ClusterInfo::transfer>(QV_VarClusterInfoTransfer, "transfer"),
        attr<&ClusterInfo::localOutboundSchedds>(QV_VarClusterInfoLocalOutboundSchedds, "local_outbound_schedds"),
        attr<&ClusterInfo::scheddHistory>(QV_VarClusterInfoScheddHistory, "schedd_history"),
        attr<&ClusterInfo::requestedClusterList>(QV_VarClusterInfoRequestedClusterList, "requested_cluster_list"),
        attr<&ClusterInfo::outboundClusters>(QV_VarClusterInfoOutboundClusters, "outbound_clusters"));
    return t;
}
