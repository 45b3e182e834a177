#pragma once
// A SimpleVector that travels on streams: count, increment, then the elements.
#include "util/SimpleVector.h"

class QvStream;
template <class T>
class Vector;
// Defined with the streams (sdo/VectorRoute.h); a binary that routes a vector links the data objects.
template <class T>
int route_vector(QvStream& s, Vector<T>& v);

template <class T>
class Vector : public SimpleVector<T> {
public:
    explicit Vector(int max = 0, int increment = 5) : SimpleVector<T>(max, increment) {}
    Vector(const Vector& source) : SimpleVector<T>(source) {}
    Vector& operator=(const Vector& source) {
        SimpleVector<T>::operator=(source);
        return *this;
    }
    ~Vector() override = default;

    int route(QvStream& s) override { return route_vector(s, *this); }
};
