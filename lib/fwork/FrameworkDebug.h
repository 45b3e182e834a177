#pragma once
// Debug categories the framework's connection and queue traces use.
#include <cstdint>

// Connections, dispatch and queue progress.
constexpr uint64_t D_FRAMEWORK_TRACE = 0x100000ULL;
