/*
 * Maps attribute numbers to positions in a bit vector and reads or changes the bits there under
 * lock_. Single-attribute calls go through bitOf before locking, which works because the origin
 * and the size stay fixed after construction. The whole-vector calls keep the length at _size, so
 * a position that bitOf accepts is always inside the vector.
 */
#include "config/ChangeBits.h"

// Both limits are exclusive: origin 100 and max 104 give three bits, for 101 to 103. A max at or
// below origin + 1 gives an empty vector.
ChangeBits::ChangeBits(QV_Specification origin, QV_Specification max)
    : specOrigin_(origin), specMax_(max), _size(max > origin + 1 ? max - origin - 1 : 0) {
    _changebits.assign(static_cast<size_t>(_size), false);
}

int ChangeBits::bitOf(QV_Specification s) const {
    // In 64 bits so that no attribute number can wrap into the vector.
    const long long bit = static_cast<long long>(s) - specOrigin_ - 1;
    return bit >= 0 && bit < _size ? static_cast<int>(bit) : -1;
}

void ChangeBits::setChangeBit(QV_Specification s) {
    const int bit = bitOf(s);
    if (bit < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    _changebits[static_cast<size_t>(bit)] = true;
}

void ChangeBits::clearChangeBit(QV_Specification s) {
    const int bit = bitOf(s);
    if (bit < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    _changebits[static_cast<size_t>(bit)] = false;
}

bool ChangeBits::isSet(QV_Specification s) const {
    const int bit = bitOf(s);
    if (bit < 0) return false;
    std::lock_guard<std::mutex> g(lock_);
    return _changebits[static_cast<size_t>(bit)];
}

void ChangeBits::setAll() {
    std::lock_guard<std::mutex> g(lock_);
    _changebits.assign(static_cast<size_t>(_size), true);
}

void ChangeBits::resetChangeBits() {
    std::lock_guard<std::mutex> g(lock_);
    _changebits.assign(static_cast<size_t>(_size), false);
}

bool ChangeBits::any() const {
    std::lock_guard<std::mutex> g(lock_);
    for (bool b : _changebits)
        if (b) return true;
    return false;
}

std::vector<bool> ChangeBits::snapshot() const {
    std::lock_guard<std::mutex> g(lock_);
    return _changebits;
}

void ChangeBits::clearBits(const std::vector<bool>& sent) {
    std::lock_guard<std::mutex> g(lock_);
    // The shorter length bounds the loop, so a copy of another size cannot index past either
    // vector.
    const size_t n = sent.size() < _changebits.size() ? sent.size() : _changebits.size();
    for (size_t i = 0; i < n; ++i)
        if (sent[i]) _changebits[i] = false;
}
