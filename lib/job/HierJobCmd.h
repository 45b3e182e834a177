#pragma once
// The payload that carries one order for a step to all its nodes: the
// command number and what the command needs.
#include <cstdint>

#include "job/HierarchicalData.h"

class HierJobCmd : public HierarchicalData {
public:
    // The payload reports no failure of its own; the daemon's subclass may.
    void reportFailure(QvMachine*) override {}
    // What makes the commands the framework creates or decodes.
    static HierJobCmd* (*_allocFcn)();
    static HierJobCmd* allocate();

    HierJobCmd();
    HierJobCmd(const string& step_id, int command, time_t dispatch_time);
    ~HierJobCmd() override;

    QV_Type sub_type() const override { return QV_HierJobCmdType; }
    const char* type_name() const override { return "HierJobCmd"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // "HierJobCmd(<name of the command>)".
    string& hdataLabel(string& s) override;

    const string& stepId() const { return _step_id; }
    void stepId(const string& s) { _step_id = s; }
    int command() const { return _command; }
    void command(int c) { _command = c; }
    time_t dispatchTime() const { return _dispatch_time; }
    void dispatchTime(time_t t) { _dispatch_time = t; }

    Vector<string>& failNodes() { return _fail_nodes; }
    Vector<string>& departureNodes() { return _departure_nodes; }
    Vector<string>& arrivalNodes() { return _arrival_nodes; }
    int adapterPreemptable() const { return _adapter_preemptable; }
    void adapterPreemptable(int v) { _adapter_preemptable = v; }
    // The signal, when the command carries one.
    int signal() const { return _signal; }
    int signalFlag() const { return _signal_flag; }
    void signal(int sig, int flag) {
        _signal = sig;
        _signal_flag = flag;
    }
    const string& ckptDir() const { return _ckpt_dir; }
    void ckptDir(const string& d) { _ckpt_dir = d; }
    int resourceType() const { return _res_type; }
    int64_t resourceValue() const { return _res_val; }
    void resource(int type, int64_t value) {
        _res_type = type;
        _res_val = value;
    }

private:
    string _step_id;
    int _command = 0;
    time_t _dispatch_time = 0;
    Vector<string> _fail_nodes{0, 5};
    int _adapter_preemptable = 0;
    int _signal = 0;
    int _signal_flag = 0;
    Vector<string> _departure_nodes{0, 5};
    Vector<string> _arrival_nodes{0, 5};
    string _ckpt_dir;
    int _res_type = 0;
    int64_t _res_val = 0;
};
