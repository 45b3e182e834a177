#pragma once
// Base that data objects and streams know every vector by.

class QvStream;

class GenericVector {
public:
    virtual ~GenericVector() = default;

    virtual int size() const = 0;

    // Plain vectors do not travel: routing moves nothing and succeeds.
    virtual int route(QvStream&) { return 1; }

    // Moves the contents into destination, a vector of the same element type.
    virtual void assign(GenericVector* destination) = 0;
};
