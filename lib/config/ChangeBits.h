#pragma once
// Which attributes of a configuration object changed since its last update:
// one bit per attribute of the object's block. Attribute s has bit
// s - specOrigin - 1; a number whose bit falls outside the vector marks
// nothing. Callers serialise access to the values (they hold the object's
// lock); the bits themselves have a leaf lock of their own, because
// attributes guarded by different locks (the protocol lock's version, the
// machine lock's values) share one vector.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sdo/QvSpecification.h"

class ChangeBits {
public:
    // Bits for the attributes origin + 1 up to max - 1.
    ChangeBits(QV_Specification origin, QV_Specification max);

    void setChangeBit(QV_Specification s);
    void clearChangeBit(QV_Specification s);
    bool isSet(QV_Specification s) const;
    // Marks every attribute of the block, or none.
    void setAll();
    void resetChangeBits();
    // Whether any bit is set.
    bool any() const;
    // The bits as they are now, and clearing only those of such a copy: what
    // was set again after the copy stays set.
    std::vector<bool> snapshot() const;
    void clearBits(const std::vector<bool>& sent);

    QV_Specification specOrigin() const { return specOrigin_; }
    QV_Specification specMax() const { return specMax_; }
    int size() const { return _size; }

private:
    // The bit of s, or -1 when it lies outside the vector.
    int bitOf(QV_Specification s) const;

    QV_Specification specOrigin_;
    QV_Specification specMax_;
    mutable std::mutex lock_;
    std::vector<bool> _changebits;
    int _size;
};
