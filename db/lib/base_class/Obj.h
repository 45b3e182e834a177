#pragma once
// Base of the database library's objects: a plain copy counter.

class Obj {
public:
    Obj() = default;
    virtual ~Obj() = default;

    void increment() { ++_copyCount; }
    void decrement() {
        if (_copyCount > 0) --_copyCount;
    }
    unsigned int copyCount() const { return _copyCount; }

protected:
    unsigned int _copyCount = 0;
};
