#pragma once
// The answer to a multicluster query: the clusters (the list owns and
// references them and does not look received ones up) and the gateway
// schedd's version.
#include "api/common/ReturnData.h"
#include "config/QvMCluster.h"
#include "sdo/ContextList.h"

class QMclusterReturnData : public ReturnData {
public:
    explicit QMclusterReturnData(ReturnCmdType type);
    QMclusterReturnData() : QMclusterReturnData(CMD_FROM_REMOTE_SCHEDD) {}
    ~QMclusterReturnData() override;

    QV_Type sub_type() const override { return QV_QMclusterReturnDataType; }
    const char* type_name() const override { return "QMclusterReturnData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    ContextList<QvMCluster> mclusterList;
    string gwScheddVersion;
};
