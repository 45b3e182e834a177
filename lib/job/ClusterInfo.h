#pragma once
// A job's multicluster record: which clusters and schedds it came through
// and where it is to run. Empty when made.
#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class ClusterInfo : public Context {
public:
    ClusterInfo() = default;
    ~ClusterInfo() override;

    QV_Type sub_type() const override { return QV_ClusterInfoType; }
    const char* type_name() const override { return "ClusterInfo"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    void appendScheddHistory(const string& name) { scheddHistory.insert(name); }
    void appendLocalOutboundSchedds(const string& name) { localOutboundSchedds.insert(name); }

    string schedulingCluster;
    string submittingCluster;
    string sendingCluster;
    string requestedCluster;
    string sendingSchedd;
    string jobidSchedd;
    string cmdCluster;
    string cmdHost;
    string submittingUser;
    // Set on the copy of a step that runs for another cluster; mail for it
    // goes to submittingUser through submittingCluster.
    int remoteStep = 0;
    bool isRemote() const { return remoteStep != 0; }
    int metric = 0;
    int transfer = 0;
    Vector<string> localOutboundSchedds{0, 5};
    Vector<string> scheddHistory{0, 5};
    Vector<string> requestedClusterList{0, 5};
    Vector<string> outboundClusters{0, 5};
};
