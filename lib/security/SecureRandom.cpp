/*
 * Fills a buffer from OpenSSL's generator, refusing sizes that its int count cannot hold.
 */
#include "security/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>

bool secureRandom(void* buf, size_t n) {
    if (n == 0) return true;
    if (n > INT_MAX) return false;
    return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) == 1;
}
