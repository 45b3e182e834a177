#pragma once
// Which attributes of a configuration object changed since its last update:
// one bit per attribute of the object's block. Attribute s has bit
// s - specOrigin - 1; a number whose bit falls outside the vector marks
// nothing. Callers serialise access (they hold the object's lock).
#include <cstddef>
#include <cstdint>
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

    QV_Specification specOrigin() const { return specOrigin_; }
    QV_Specification specMax() const { return specMax_; }
    int size() const { return _size; }

private:
    // The bit of s, or -1 when it lies outside the vector.
    int bitOf(QV_Specification s) const;

    QV_Specification specOrigin_;
    QV_Specification specMax_;
    std::vector<bool> _changebits;
    int _size;
};
