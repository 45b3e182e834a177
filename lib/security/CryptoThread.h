#pragma once
// What the crypto library keeps per thread (random state, error queue).

// Frees the calling thread's share. A thread that used the library and may
// end while the process exits calls it last: the library's own release at
// thread exit does not run once its cleanup at process exit has begun.
void cryptoThreadEnd();
