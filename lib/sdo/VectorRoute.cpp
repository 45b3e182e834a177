#include "sdo/VectorRoute.h"

namespace vector_route {

int item(QvStream& s, Element*& v) {
    switch (s.direction()) {
    case XDR_ENCODE:
        return s.route(static_cast<Element* const&>(v));
    case XDR_DECODE:
        v = nullptr;
        return Element::route_decode(s, v);
    default:
        return 1;
    }
}

void drop(std::vector<Element*>& items) {
    for (Element* e : items)
        Element::discard(e);
    items.clear();
}

}  // namespace vector_route

// The element kinds vectors carry, instantiated once so that code holding a
// Vector without the routing header still links.
template int route_vector(QvStream&, Vector<int>&);
template int route_vector(QvStream&, Vector<unsigned int>&);
template int route_vector(QvStream&, Vector<int64_t>&);
template int route_vector(QvStream&, Vector<double>&);
template int route_vector(QvStream&, Vector<String>&);
template int route_vector(QvStream&, Vector<Element*>&);
template int route_vector(QvStream&, Vector<Vector<String>>&);
