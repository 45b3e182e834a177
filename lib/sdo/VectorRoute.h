#pragma once
// Routing of Vector<T> on a QvStream, in the stream's direction:
//
//   route_vector(stream, v)
//
// Wire form: count (XDR int), increment (XDR int), then count items, index 0
// first: int as XDR int, unsigned int as XDR unsigned int, int64_t as XDR
// hyper, double as XDR double, String as XDR string, Element* as a whole
// element (a null pointer goes as a null element; decoding makes new elements
// the vector does not own), Vector<String> (and other routable vectors) by
// their own wire form. An empty Vector<int>(0, 5) is exactly 8 bytes.
//
// Decoding replaces the storage: the capacity becomes the count and the
// increment is the one sent, at least 1. A count below 0 or above
// Element::MaxDecodeCount fails; items are read before storage is made for
// them, so a count a peer made up costs no more than the bytes it sent. A
// failed decode leaves the vector empty (its increment kept) and destroys any
// element it had made.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/Vector.h"

template <class T>
int route_vector(QvStream& s, Vector<T>& v);

namespace vector_route {

inline int item(QvStream& s, int& v) { return s.route(v); }
inline int item(QvStream& s, unsigned int& v) { return s.route(v); }
inline int item(QvStream& s, int64_t& v) { return s.route(v); }
inline int item(QvStream& s, double& v) { return s.route(v); }
inline int item(QvStream& s, String& v) { return s.route(v); }
int item(QvStream& s, Element*& v);
template <class T>
int item(QvStream& s, Vector<T>& v) {
    return route_vector(s, v);
}
// Pointers to data objects travel as whole objects; a decoded object of
// another class is refused.
template <class T, std::enable_if_t<std::is_base_of_v<Element, T> && !std::is_same_v<Element, T>, int> = 0>
int item(QvStream& s, T*& v) {
    Element* e = v;
    if (!item(s, e))
        return 0;
    if (s.direction() == XDR_DECODE) {
        T* typed = dynamic_cast<T*>(e);
        if (typed == nullptr && e != nullptr) {
            Element::discard(e);
            return 0;
        }
        v = typed;
    }
    return 1;
}

// Gives back what a failed decode had made.
template <class T>
void drop(std::vector<T>&) {}
void drop(std::vector<Element*>& items);
template <class T, std::enable_if_t<std::is_base_of_v<Element, T>, int> = 0>
void drop(std::vector<T*>& items) {
    for (T* e : items)
        Element::discard(e);
    items.clear();
}

template <class T>
int encodeItems(QvStream& s, SimpleVector<T>& v) {
    for (int i = 0; i < v.size(); ++i)
        if (!item(s, v[i]))
            return 0;
    return 1;
}

// Reads count items and makes them v's contents, with capacity count and the
// given increment. On failure v is cleared.
template <class T>
int decodeItems(QvStream& s, int count, int increment, SimpleVector<T>& v) {
    if (count < 0 || count > Element::MaxDecodeCount) {
        v.clear();
        return 0;
    }
    std::vector<T> got;
    for (int i = 0; i < count; ++i) {
        T x{};
        if (!item(s, x)) {
            drop(got);
            v.clear();
            return 0;
        }
        got.push_back(std::move(x));
    }
    SimpleVector<T> fresh(count, increment);
    for (int i = 0; i < count; ++i)
        fresh[i] = std::move(got[static_cast<size_t>(i)]);
    fresh.assign(&v);
    return 1;
}

}  // namespace vector_route

template <class T>
int route_vector(QvStream& s, Vector<T>& v) {
    switch (s.direction()) {
    case XDR_ENCODE: {
        int count = v.size();
        int increment = v.getIncrement();
        return s.route(count) && s.route(increment) && vector_route::encodeItems(s, v);
    }
    case XDR_DECODE: {
        int count = 0;
        int increment = 0;
        if (!s.route(count) || count < 0 || !s.route(increment)) {
            v.clear();
            return 0;
        }
        return vector_route::decodeItems(s, count, increment < 1 ? 1 : increment, v);
    }
    default:
        return 1;
    }
}
