#include "job/HierMasterPort.h"

HierMasterPort* (*HierMasterPort::_allocFcn)() = nullptr;

HierMasterPort* HierMasterPort::allocate() { return _allocFcn ? _allocFcn() : new HierMasterPort(); }

HierMasterPort::HierMasterPort() = default;
HierMasterPort::~HierMasterPort() = default;

const AttributeTable& HierMasterPort::table() {
    static const AttributeTable t = AttributeTable::of<HierMasterPort, HierarchicalData>(
        attr<&HierMasterPort::_step_id>(QV_VarHierMasterPortStepId, "stepId"),
        attr<&HierMasterPort::_port>(QV_VarHierMasterPortPort, "masterPort"),
        attr<&HierMasterPort::_host>(QV_VarHierMasterPortHost, "masterHost"));
    return t;
}
