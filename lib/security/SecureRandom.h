#pragma once
// Unpredictable bytes for nonces and new secrets.
#include <cstddef>

// Fills n bytes; false when the system could not supply them.
bool secureRandom(void* buf, size_t n);

// Frees the random state the calling thread holds. A thread that draws bytes
// and ends while the process may be exiting calls it last: the library's own
// release at thread exit does not run once its cleanup at exit has begun.
void secureRandomThreadEnd();
