#pragma once
// The user queries of the resource manager: the job queries (31, 231) and
// the machine, machine group, region and cluster queries (32, 230, 207, 18).
#include "resmgr/JobQueryTransactions.h"
#include "resmgr/MachineQueryTransactions.h"
