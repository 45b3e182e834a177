#pragma once
// Tracing of the database library. Statements (never their values, never a
// password) print under D_DATABASE while tracing is on; errors always print.
#include <cstdint>

constexpr uint64_t D_DATABASE = 0x1000000ULL;

// Switches the statement trace on (nonzero) or off.
void dbtrace_config(int on);
// Nonzero while the statement trace is on.
int dbtrace_enabled();
