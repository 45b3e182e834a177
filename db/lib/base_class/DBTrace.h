#pragma once
// Tracing of the database library. Statements (never their values, never a
// password) print under D_SPOOL while tracing is on; errors always print.
#include <cstdint>
#include "util/DebugFlags.h"


// Switches the statement trace on (nonzero) or off.
void dbtrace_config(int on);
// Nonzero while the statement trace is on.
int dbtrace_enabled();
