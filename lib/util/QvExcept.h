#pragma once
// The report of an internal error that must never happen: a state the
// program's own code or configuration left, never anything a peer sent.
//
// qvexcept logs the text (a printf format, taken as it is) under D_ALWAYS,
// then the file and line that raised it. With exit_requested nonzero the
// process then ends at once with exit code 1: no shutdown runs, since the
// state that raised the report cannot be trusted to shut down in order.
// QV_EXCEPT fills in the file and line of its caller.
#include "util/DebugFlags.h"

void qvexcept(int exit_requested, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define QV_EXCEPT(exit_requested, ...) qvexcept((exit_requested), __FILE__, __LINE__, __VA_ARGS__)
