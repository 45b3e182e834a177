/*
 * Releases the calling thread's OpenSSL state by calling OPENSSL_thread_stop.
 */
#include "security/CryptoThread.h"

#include <openssl/crypto.h>

void cryptoThreadEnd() { OPENSSL_thread_stop(); }
