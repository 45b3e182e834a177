#pragma once
// HMAC-SHA256 over a sequence of fields. Fields of variable length go in with
// their length in front, so two different field lists never feed the same
// bytes to the MAC.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

class HmacSha256 {
public:
    static constexpr size_t Size = 32;
    using Digest = std::array<unsigned char, Size>;

    HmacSha256(const unsigned char* key, size_t keyLen);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    // Raw bytes, as they stand.
    HmacSha256& raw(const void* p, size_t n);
    // Big-endian fixed-width integers.
    HmacSha256& u32(uint32_t v);
    HmacSha256& u64(uint64_t v);
    // A length (u32) followed by the bytes.
    HmacSha256& field(std::string_view s);

    // The MAC; false when the library failed (the digest is then zero).
    bool finish(Digest& out);

    // Constant-time comparison of two MACs.
    static bool equal(const unsigned char* a, const unsigned char* b, size_t n = Size);

private:
    EVP_MAC_CTX* ctx = nullptr;
    bool ok = false;
};
