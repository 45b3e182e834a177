/*
 * Keeps a set of small non-negative integers as bits in 64-bit words and converts it to and from
 * text made of ranges. Setting a bit or combining with a larger vector grows the storage through
 * resize, which keeps the bits beyond the size at zero. Counting, comparing and growing work on
 * whole words and depend on that.
 */
#include "util/BitArray.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

BitVector::BitVector(int size) { resize(size); }

void BitVector::resize(int size) {
    if (size < 0) size = 0;
    _size = size;
    _words.resize(static_cast<size_t>((size + 63) / 64), 0);
    // Cuts off bits that a smaller size leaves in the last word, or they would be counted and
    // would return on growth. For size 70 the second word keeps its low 6 bits.
    if (size % 64 != 0) _words.back() &= (uint64_t{1} << (size % 64)) - 1;
}

void BitVector::set(int bit) {
    if (bit < 0) return;
    // Growing on demand means that set never fails for a high bit, while clear and test treat bits
    // outside the size as already off.
    if (bit >= _size) resize(bit + 1);
    _words[static_cast<size_t>(bit / 64)] |= uint64_t{1} << (bit % 64);
}

void BitVector::clear(int bit) {
    if (bit < 0 || bit >= _size) return;
    _words[static_cast<size_t>(bit / 64)] &= ~(uint64_t{1} << (bit % 64));
}

void BitVector::clearAll() { std::fill(_words.begin(), _words.end(), 0); }

bool BitVector::test(int bit) const {
    if (bit < 0 || bit >= _size) return false;
    return (_words[static_cast<size_t>(bit / 64)] >> (bit % 64)) & 1;
}

int BitVector::ones() const {
    int n = 0;
    for (uint64_t w : _words) n += std::popcount(w);
    return n;
}

std::vector<int> BitVector::members() const {
    std::vector<int> out;
    for (int i = 0; i < _size; ++i)
        if (test(i)) out.push_back(i);
    return out;
}

BitVector& BitVector::operator&=(const BitVector& o) {
    if (o._size > _size) resize(o._size);
    // Words that the other vector does not have count as zero, so bits there are cleared.
    for (size_t i = 0; i < _words.size(); ++i) _words[i] &= i < o._words.size() ? o._words[i] : 0;
    return *this;
}

BitVector& BitVector::operator|=(const BitVector& o) {
    if (o._size > _size) resize(o._size);
    for (size_t i = 0; i < o._words.size(); ++i) _words[i] |= o._words[i];
    return *this;
}

bool BitVector::operator==(const BitVector& o) const {
    // Compares contents, not sizes: missing words read as zero, so vectors of different size with
    // the same bits are equal.
    const size_t n = std::max(_words.size(), o._words.size());
    for (size_t i = 0; i < n; ++i) {
        uint64_t a = i < _words.size() ? _words[i] : 0;
        uint64_t b = i < o._words.size() ? o._words[i] : 0;
        if (a != b) return false;
    }
    return true;
}

BitVector::operator string() const {
    string out;
    int i = 0;
    while (i < _size) {
        if (!test(i)) {
            ++i;
            continue;
        }
        // Extends j to the end of the run of set bits. Bits 1, 2, 3 and 7 give the runs 1 to 3 and
        // 7, and a run of one bit is written without a dash.
        int j = i;
        while (j + 1 < _size && test(j + 1)) ++j;
        if (!out.empty()) out += ",";
        out += i;
        if (j > i) {
            out += "-";
            out += j;
        }
        i = j + 1;
    }
    return out;
}

// Reads lists such as "1-3,7", which sets bits 1, 2, 3 and 7. Parsing stops at the first thing
// that does not fit, and the bits set up to then are kept.
BitVector BitVector::fromString(const char* text) {
    BitVector out;
    const char* p = text != nullptr ? text : "";
    while (*p != '\0') {
        char* end = nullptr;
        long a = std::strtol(p, &end, 10);
        if (end == p) break;
        long b = a;
        p = end;
        if (*p == '-') {
            b = std::strtol(p + 1, &end, 10);
            if (end == p + 1) break;
            p = end;
        }
        // A reversed range such as "3-1" or a negative start sets nothing, and the limit of
        // 1048576 bits bounds the memory that a large number can claim.
        for (long i = a; i <= b && i >= 0 && i < (1L << 20); ++i) out.set(static_cast<int>(i));
        if (*p != ',') break;
        ++p;
    }
    return out;
}
