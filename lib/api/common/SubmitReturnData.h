#pragma once
// What a schedd tells a waiting submit command about one job on its way to
// another cluster: the return data with the job's id and the schedd that
// holds the job now.
#include "api/common/ReturnData.h"

class SubmitReturnData : public ReturnData {
public:
    explicit SubmitReturnData(ReturnCmdType type) : ReturnData(type) {}
    SubmitReturnData() = default;
    ~SubmitReturnData() override;

    QV_Type sub_type() const override { return QV_SubmitReturnDataType; }
    const char* type_name() const override { return "SubmitReturnData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    const string& getJobId() const { return _job_id; }
    void setJobId(const string& id) { _job_id = id; }
    const string& getScheddHost() const { return _schedd_host; }
    void setScheddHost(const string& h) { _schedd_host = h; }

private:
    string _job_id;
    string _schedd_host;
};
