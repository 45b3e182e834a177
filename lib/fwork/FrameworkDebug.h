#pragma once
// Debug categories the framework's connection and queue traces use.
#include <cstdint>
#include "util/DebugFlags.h"

// Connections, dispatch and queue progress.
