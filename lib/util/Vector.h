#pragma once
// A SimpleVector that travels on streams: count, increment, then the elements.
#include "util/SimpleVector.h"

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

    // route(QvStream&) and route_size(QvStream&) come with the stream layer,
    // one element routing per instance.
};
