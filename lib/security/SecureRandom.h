#pragma once
// Unpredictable bytes for nonces and new secrets.
#include <cstddef>

// Fills n bytes; false when the system could not supply them.
bool secureRandom(void* buf, size_t n);
