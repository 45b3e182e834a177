#pragma once
// The payload that starts a step on its nodes: the job (one reference held),
// the step's id and the oldest protocol version among the step's machines.
#include "job/HierarchicalData.h"

class Job;

class JobStartOrder : public HierarchicalData {
public:
    // The payload reports no failure of its own; the daemon's subclass may.
    void reportFailure(QvMachine*) override {}
    static constexpr QV_Specification QV_VarJobStartOrderJob = static_cast<QV_Specification>(111001);
    static constexpr QV_Specification QV_VarJobStartOrderStepId = static_cast<QV_Specification>(111002);
    static constexpr QV_Specification QV_VarJobStartOrderOldestVersion = static_cast<QV_Specification>(111003);
    static constexpr QV_Specification QV_VarJobStartOrderJobBuffer = static_cast<QV_Specification>(111006);

    // What makes the orders the framework creates or decodes; a daemon
    // installs its own subclass's.
    static JobStartOrder* (*_allocFcn)(int);
    static JobStartOrder* allocate(int arg);

    explicit JobStartOrder(int oldest_qv_version = 0);
    ~JobStartOrder() override;

    QV_Type sub_type() const override { return QV_JobStartOrderType; }
    const char* type_name() const override { return "JobStartOrder"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int get_oldest_qv_version() override { return oldest_qv_version; }
    void set_oldest_qv_version(int v) { oldest_qv_version = v; }

    Job* getJob() const { return _job; }
    // The new job is referenced before the old one is released; the same
    // job again changes nothing.
    void setJob(Job* j);
    const string& stepId() const { return _step_id; }
    void stepId(const string& s) { _step_id = s; }
    void setStepId(const string& s) { _step_id = s; }
    // The job pre-encoded for peers from version 220 on; empty when the job
    // object travels instead.
    const string& jobBuffer() const { return _job_buffer; }
    void jobBuffer(const char* bytes, int length) { _job_buffer.assign(bytes, length); }

private:
    Element* jobElement() const;
    int jobFromPeer(Element* e);

    Job* _job = nullptr;
    string _step_id;
    int oldest_qv_version;
    string _job_buffer;
};
