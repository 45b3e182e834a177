#include "job/HierJobCmd.h"

#include "fwork/TransactionName.h"

HierJobCmd* (*HierJobCmd::_allocFcn)() = nullptr;

HierJobCmd* HierJobCmd::allocate() { return _allocFcn ? _allocFcn() : new HierJobCmd(); }

HierJobCmd::HierJobCmd() = default;

HierJobCmd::HierJobCmd(const string& step_id, int command, time_t dispatch_time)
    : _step_id(step_id), _command(command), _dispatch_time(dispatch_time) {}

HierJobCmd::~HierJobCmd() = default;

const AttributeTable& HierJobCmd::table() {
    static const AttributeTable t = AttributeTable::of<HierJobCmd, HierarchicalData>(
        attr<&HierJobCmd::_step_id>(QV_VarHierarchicalJobCmdStepId, "stepId"),
        attr<&HierJobCmd::_command>(QV_VarHierarchicalJobCmdCommand, "command"),
        attr<&HierJobCmd::_dispatch_time>(QV_VarHierarchicalJobCmdDispatchTime, "dispatchTime"),
        attr<&HierJobCmd::_fail_nodes>(QV_VarHierarchicalJobCmdFailNodes, "failNodes"),
        attr<&HierJobCmd::_adapter_preemptable>(QV_VarHierarchicalStepAdapterPreemptable, "adapterPreemptable"),
        attr<&HierJobCmd::_signal>(QV_VarHierarchicalSignalData, "signal"),
        attr<&HierJobCmd::_signal_flag>(QV_VarHierarchicalSignalFlag, "signalFlag"),
        attr<&HierJobCmd::_departure_nodes>(QV_VarHierarchicalJobCmdDepartureNodes, "departureNodes"),
        attr<&HierJobCmd::_arrival_nodes>(QV_VarHierarchicalJobCmdArrivalNodes, "arrivalNodes"),
        attr<&HierJobCmd::_ckpt_dir>(QV_VarHierarchicalJobCmdCkptDir, "ckptDir"),
        attr<&HierJobCmd::_res_type>(QV_VarHierarchicalReqResType, "resourceType"),
        attr<&HierJobCmd::_res_val>(QV_VarHierarchicalReqResVal, "resourceValue"));
    return t;
}

string& HierJobCmd::hdataLabel(string& s) {
    s = type_name();
    s += "(";
    s += transaction_name(_command);
    s += ")";
    return s;
}
