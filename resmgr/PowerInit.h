#pragma once
// The power states of the managed nodes, read at start-up and applied to
// their records (ResMgrDaemonPowerCommand.cpp).
#include "util/SimpleVector.h"
#include "util/String.h"

void initPowerStates(const SimpleVector<string>& nodes);
