#pragma once
// Sets of small non-negative numbers (CPU numbers, units of a resource) as
// bits. A bit beyond the size reads as clear, so sets of different sizes
// compare and intersect by their members alone.
#include <cstdint>
#include <vector>

#include "util/String.h"

class BitVector {
public:
    explicit BitVector(int size = 0);
    virtual ~BitVector() = default;
    BitVector(const BitVector&) = default;
    BitVector& operator=(const BitVector&) = default;

    int size() const { return _size; }
    // New bits are clear; bits beyond a smaller size are dropped.
    void resize(int size);
    // set grows the vector to hold the bit; negative numbers are ignored.
    void set(int bit);
    void clear(int bit);
    void clearAll();
    bool test(int bit) const;
    bool operator[](int bit) const { return test(bit); }
    // The number of set bits.
    int ones() const;
    // The set bits in ascending order.
    std::vector<int> members() const;
    bool empty() const { return ones() == 0; }

    // Intersection; the result has the larger of the two sizes.
    BitVector& operator&=(const BitVector& o);
    BitVector& operator|=(const BitVector& o);
    // Equal members (the sizes may differ).
    bool operator==(const BitVector& o) const;
    bool operator!=(const BitVector& o) const { return !(*this == o); }

    // The members as ranges in ascending order: "0-3,6" ("" when none).
    operator string() const;
    // The set of such a text (what does not parse is left out).
    static BitVector fromString(const char* text);

private:
    int _size = 0;
    std::vector<uint64_t> _words;
};

class BitArray : public BitVector {
public:
    explicit BitArray(int size = 0) : BitVector(size) {}
    BitArray(const BitVector& v) : BitVector(v) {}
    BitArray& operator=(const BitVector& v) {
        BitVector::operator=(v);
        return *this;
    }
};

inline BitArray operator&(const BitVector& a, const BitVector& b) {
    BitArray r(a);
    r &= b;
    return r;
}
