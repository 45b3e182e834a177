#pragma once
// A transaction's attribute list as a bit set over the range it spans, so
// that object routing asks it once per attribute in constant time (the
// list is searched for every attribute of every object an answer carries).
#include <cstdint>
#include <vector>

#include "util/SimpleVector.h"

class SpecificationSet {
public:
    // The numbers of specs; an empty list makes an empty set.
    void assign(const SimpleVector<int>& specs) {
        bits_.clear();
        if (specs.size() == 0) return;
        int lo = specs[0], hi = specs[0];
        for (int i = 1; i < specs.size(); ++i) {
            if (specs[i] < lo) lo = specs[i];
            if (specs[i] > hi) hi = specs[i];
        }
        first_ = lo;
        const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
        bits_.assign(static_cast<size_t>((span + 63) / 64), 0);
        for (int i = 0; i < specs.size(); ++i) {
            const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(specs[i]) - lo);
            bits_[static_cast<size_t>(at / 64)] |= uint64_t{1} << (at % 64);
        }
    }
    bool empty() const { return bits_.empty(); }
    bool has(int spec) const {
        if (spec < first_) return false;
        const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(spec) - first_);
        return at / 64 < bits_.size() && ((bits_[static_cast<size_t>(at / 64)] >> (at % 64)) & 1) != 0;
    }

private:
    int first_ = 0;
    std::vector<uint64_t> bits_;
};
