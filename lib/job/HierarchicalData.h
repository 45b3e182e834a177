#pragma once
// The payload of a hierarchical communique: what every node of the tree
// gets delivered. The daemons install their own subclasses (through the
// classes' creation functions) so that a decoded payload does their work.
//
// A payload also carries the destinations where it failed, each with its
// error code, back to the originator (command 102).
#include <ctime>

#include "sdo/AttributeTable.h"
#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class HierarchicalCommunique;
class QvMachine;
class Semaphore;

class HierarchicalData : public Context {
public:
    enum HIC_ERRORS_TYPES {
        HIC_OK = 2,
        HIC_COMM_ERROR = 4,
        HIC_STEP_NOT_FOUND = 8,
        HIC_STEP_TERMINATED = 16,
        HIC_NOT_SEND = 32,
        HIC_DELIVERY_TIMEOUT = 64,
        HIC_UNABLE_TO_START_STEP = 128,
        HIC_STEP_ALREADY_RUNNING = 256,
    };
    // The status bits that make a delivery a failure.
    static constexpr int HIC_FAILURE_MASK = HIC_COMM_ERROR | HIC_STEP_NOT_FOUND | HIC_STEP_TERMINATED |
                                            HIC_NOT_SEND | HIC_DELIVERY_TIMEOUT | HIC_UNABLE_TO_START_STEP |
                                            HIC_STEP_ALREADY_RUNNING;

    static constexpr QV_Specification QV_VarHierarchicalDataId = static_cast<QV_Specification>(57001);
    static constexpr QV_Specification QV_VarHierarchicalDataErrorMachines = static_cast<QV_Specification>(57002);
    static constexpr QV_Specification QV_VarHierarchicalDataErrorCodes = static_cast<QV_Specification>(57003);

    HierarchicalData();
    ~HierarchicalData() override;

    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Called at the originator with the machine that reported failures
    // (null when none is known). The base logs every failed destination.
    virtual void reportFailure(QvMachine* reported_from);
    // Every destination the originator sent to took the communique.
    virtual void reportSuccess() {}
    // Runs the payload on this node. The node's outcome goes into status
    // (HIC_OK unless the payload says otherwise); sem is released when the
    // delivery is done, possibly later, on another thread. The base only
    // releases sem.
    virtual void deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc);
    virtual void reUseConnections(QvMachine*) {}
    virtual int enableRoute(Element*) { return 1; }
    virtual int get_oldest_qv_version() { return 0; }
    // s = the type name; returns s.
    virtual string& hdataLabel(string& s);

    // Traced under 0x200000000 as "+REF(HierarchicalData)" and "-REF(HierarchicalData)".
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

    // When the payload was made (its identity across the tree).
    time_t id() const { return _id; }
    void id(time_t t) { _id = t; }

    // The failed destinations, in the order they were added.
    void addErrorMachine(const string& machine, int code);
    int errorMachineCount() const { return _error_machines.size(); }
    // The code of failed destination i, its name in machine; -1 when there is no such entry.
    int getErrorMachine(int i, string& machine) const;
    void clearErrorMachines();
    // The text of an error code.
    static const char* hicErrorString(int code);

    // Installs the framework's creation functions of the payload types
    // (each asks its class's _allocFcn); done before the first decode.
    static void installTypes();

private:
    time_t _id;
    Vector<string> _error_machines{0, 5};
    Vector<int> _error_codes{0, 5};
};
