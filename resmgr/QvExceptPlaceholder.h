#pragma once
// Stands in for the framework's report of an internal error until it lands.
#include "util/DebugFlags.h"

void qvexcept(int exit_requested, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
