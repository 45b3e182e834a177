#pragma once
// The payload that tells the nodes of a parallel step where its master
// task listens.
#include "job/HierarchicalData.h"

class HierMasterPort : public HierarchicalData {
public:
    // The payload reports no failure of its own; the daemon's subclass may.
    void reportFailure(QvMachine*) override {}
    static constexpr QV_Specification QV_VarHierMasterPortStepId = static_cast<QV_Specification>(113001);
    static constexpr QV_Specification QV_VarHierMasterPortPort = static_cast<QV_Specification>(113002);
    static constexpr QV_Specification QV_VarHierMasterPortHost = static_cast<QV_Specification>(113003);

    // What makes the messages the framework creates or decodes.
    static HierMasterPort* (*_allocFcn)();
    static HierMasterPort* allocate();

    HierMasterPort();
    ~HierMasterPort() override;

    QV_Type sub_type() const override { return QV_HierMasterPortType; }
    const char* type_name() const override { return "HierMasterPort"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    const string& stepId() const { return _step_id; }
    void stepId(const string& s) { _step_id = s; }
    int masterPort() const { return _port; }
    void masterPort(int p) { _port = p; }
    const string& masterHost() const { return _host; }
    void masterHost(const string& h) { _host = h; }

private:
    string _step_id;
    int _port = -1;
    string _host;
};
