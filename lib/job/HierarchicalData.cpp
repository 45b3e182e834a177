#include "job/HierarchicalData.h"

#include <mutex>

#include "config/QvMachine.h"
#include "job/HierJobCmd.h"
#include "job/HierMasterPort.h"
#include "job/JobStartOrder.h"
#include "sdo/TypeRegistry.h"
#include "thread/Semaphore.h"
#include "util/dprintf.h"

HierarchicalData::HierarchicalData() : _id(std::time(nullptr)) {}

HierarchicalData::~HierarchicalData() = default;

const AttributeTable& HierarchicalData::table() {
    static const AttributeTable t = AttributeTable::of<HierarchicalData, Context>(
        attr<&HierarchicalData::_id>(QV_VarHierarchicalDataId, "id"),
        attr<&HierarchicalData::_error_machines>(QV_VarHierarchicalDataErrorMachines, "errorMachines"),
        attr<&HierarchicalData::_error_codes>(QV_VarHierarchicalDataErrorCodes, "errorCodes"));
    return t;
}

void HierarchicalData::reportFailure(QvMachine* reported_from) {
    string label;
    hdataLabel(label);
    for (int i = 0; i < errorMachineCount(); ++i) {
        string machine;
        int code = getErrorMachine(i, machine);
        dprintfx(D_ALWAYS, "%s: %s failed on %s with error %s (%d), reported from %s.\n", dprintf_command(),
                 label.data(), machine.data(), hicErrorString(code), code,
                 reported_from ? reported_from->name().data() : "\"Unknown machine\"");
    }
}

void HierarchicalData::deliver(Semaphore* sem, int&, HierarchicalCommunique&) {
    if (sem) sem->v();
}

string& HierarchicalData::hdataLabel(string& s) {
    s = type_name();
    return s;
}

int HierarchicalData::get_ref(const char*) {
    int n = Context::get_ref(nullptr);
    dprintfx(D_REFCOUNT, "+REF(HierarchicalData): %s: count incremented to %d, for %p.\n", __PRETTY_FUNCTION__, n,
             static_cast<void*>(this));
    return n;
}

int HierarchicalData::rel_ref(const char*) {
    int n = display_ref() - 1;
    dprintfx(D_REFCOUNT, "-REF(HierarchicalData): %s: count decremented to %d, for %p.\n", __PRETTY_FUNCTION__, n,
             static_cast<void*>(this));
    return Context::rel_ref(nullptr);
}

void HierarchicalData::addErrorMachine(const string& machine, int code) {
    _error_machines.insert(machine);
    _error_codes.insert(code);
}

int HierarchicalData::getErrorMachine(int i, string& machine) const {
    if (i < 0 || i >= _error_machines.size()) return -1;
    machine = _error_machines[i];
    return i < _error_codes.size() ? _error_codes[i] : -1;
}

void HierarchicalData::clearErrorMachines() {
    _error_machines.clear();
    _error_codes.clear();
}

const char* HierarchicalData::hicErrorString(int code) {
    switch (code) {
    case HIC_OK: return "HIC_OK";
    case HIC_COMM_ERROR: return "HIC_COMM_ERROR";
    case HIC_STEP_NOT_FOUND: return "HIC_STEP_NOT_FOUND";
    case HIC_STEP_TERMINATED: return "HIC_STEP_TERMINATED";
    case HIC_NOT_SEND: return "HIC_NOT_SEND";
    case HIC_DELIVERY_TIMEOUT: return "HIC_DELIVERY_TIMEOUT";
    case HIC_UNABLE_TO_START_STEP: return "HIC_UNABLE_TO_START_STEP";
    case HIC_STEP_ALREADY_RUNNING: return "HIC_STEP_ALREADY_RUNNING";
    }
    return "HIC_UNKNOWN_ERROR";
}

void HierarchicalData::installTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        TypeRegistry::install(QV_JobStartOrderType, []() -> Context* { return JobStartOrder::allocate(0); });
        TypeRegistry::install(QV_HierJobCmdType, []() -> Context* { return HierJobCmd::allocate(); });
        TypeRegistry::install(QV_HierMasterPortType, []() -> Context* { return HierMasterPort::allocate(); });
    });
}
