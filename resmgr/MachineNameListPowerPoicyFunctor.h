#pragma once
// Collects the names of a machine group's members, in the group's order.
#include "util/String.h"
#include "util/Vector.h"

class MachineNameListPowerPoicyFunctor {
public:
    void operator()(const string& name);
    Vector<string> machine_list{0, 5};
};
