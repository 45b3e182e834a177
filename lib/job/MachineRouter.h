#pragma once
#include "config/MachineRouter.h"
