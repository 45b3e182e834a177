/*
 * Computes one HMAC-SHA256 through OpenSSL's EVP_MAC interface from data fed in piece by piece.
 * The constructor keys the context and sets ok; the integer and field methods end in raw, which
 * clears ok at the first failure. Later calls then feed nothing, so a caller can chain them freely
 * and test only what finish returns.
 */
#include "security/HmacSha256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

namespace {

// Fetched once: fetching the algorithm is the expensive part of a new context.
EVP_MAC* hmacAlgorithm() {
    // Initialised once even with concurrent callers. A failed fetch stays null for the life of the
    // process, and every object made afterwards then fails in finish.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

HmacSha256::HmacSha256(const unsigned char* key, size_t keyLen) {
    EVP_MAC* mac = hmacAlgorithm();
    // An early return leaves ok false, so an empty key shows up as a failed finish.
    if (!mac || !key || keyLen == 0) return;
    ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) return;
    // A writable array, because the parameter constructor takes a non-const char*; the size 0
    // passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    ok = EVP_MAC_init(ctx, key, keyLen, params) == 1;
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx); }

HmacSha256& HmacSha256::raw(const void* p, size_t n) {
    if (ok && n > 0) ok = EVP_MAC_update(ctx, static_cast<const unsigned char*>(p), n) == 1;
    return *this;
}

HmacSha256& HmacSha256::u32(uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return raw(b, sizeof b);
}

HmacSha256& HmacSha256::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
}

HmacSha256& HmacSha256::field(std::string_view s) {
    // For "ab" the MAC receives 00 00 00 02 61 62.
    u32(static_cast<uint32_t>(s.size()));
    return raw(s.data(), s.size());
}

bool HmacSha256::finish(Digest& out) {
    out.fill(0);
    size_t len = 0;
    if (ok) ok = EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == Size;
    if (!ok) out.fill(0);
    bool done = ok;
    ok = false;  // one MAC per object
    return done;
}

bool HmacSha256::equal(const unsigned char* a, const unsigned char* b, size_t n) {
    return CRYPTO_memcmp(a, b, n) == 0;
}
