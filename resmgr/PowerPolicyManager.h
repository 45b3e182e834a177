#pragma once
// One configured power policy and its nodes.
#include "util/SimpleVector.h"
#include "util/String.h"

class PowerPolicyManager {
public:
    SimpleVector<string> node_list{0, 5};
};
