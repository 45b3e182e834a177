#pragma once
// The periodic work of the RAS logger; its action comes with the RAS set-up.
#include "thread/IntervalTimer.h"

class RASModuleTimer : public IntervalTimer {
public:
    RASModuleTimer() = default;
};
