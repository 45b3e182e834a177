#include "schedd/UserProxyProcess.h"

UserProxyProcess::Starter UserProxyProcess::starter = nullptr;
