#pragma once
// The bytes a test feeds to the MAC, laid out as the documented forms say:
// big-endian counts and plain bytes, one after the other.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct MacInput {
    std::vector<unsigned char> bytes;

    // Sized before it is filled: byte-wise growth followed by an insert
    // trips GCC 12's -Wstringop-overflow at -O3.
    void put(const void* p, size_t n) {
        const size_t at = bytes.size();
        bytes.resize(at + n);
        if (n != 0) std::memcpy(bytes.data() + at, p, n);
    }
    void u32(uint32_t v) {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        put(b, sizeof b);
    }
    void u64(uint64_t v) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
        put(b, sizeof b);
    }
    void text(const std::string& s) { put(s.data(), s.size()); }
    const unsigned char* data() const { return bytes.data(); }
    size_t size() const { return bytes.size(); }
};
