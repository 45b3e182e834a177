#pragma once
// A step's data for one cluster of a scale-across step: the machines of that
// cluster with their status for the step. The schedd's subclass adds the
// rest and the routing.
#include "config/QvMachine.h"
#include "job/Status.h"
#include "sdo/AttributedSetX.h"

class QvClusterAttribute : public Context {
public:
    typedef AttributedSetX<QvMachine, Status> MachineSet;

    QvClusterAttribute();
    ~QvClusterAttribute() override;

    QV_Type sub_type() const override { return QV_RkClusterAttributeType; }
    const char* type_name() const override { return "QvClusterAttribute"; }

    // Traced only when debug flags 0x200000000 and 0x800000000 are both on.
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

    virtual Element* key() const { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    MachineSet& machines() { return *_machines; }

private:
    MachineSet* _machines;
};
