/*
 * Keeps a counted array of one item type and moves it between vectors and an XDR stream. item_
 * tells which of the five vectors is in use, and size(), to_vector() and route_payload() all
 * branch on it, with arrays of elements as the default case. The from() functions build an array
 * whose item type matches the vector they fill. Elements are held when appended or decoded and let
 * go in clear(), which the destructor and each decode also run.
 */
#include "sdo/ArrayElement.h"

#include "sdo/Context.h"
#include "sdo/VectorRoute.h"

namespace {

// Turns any other code into QV_ArrayType. The constructor uses this to settle on a kind, while
// decoding uses it as a test: a code that does not come back unchanged is refused.
QV_Type knownItemType(QV_Type t) {
    switch (t) {
    case QV_IntegerType:
    case QV_Int64Type:
    case QV_FloatType:
    case QV_StringType:
        return t;
    default:
        return QV_ArrayType;
    }
}

template <class X, class Y>
ArrayElement* fill(ArrayElement* a, Vector<Y>* into, const SimpleVector<X>& v) {
    // Sized first, so that each index written below exists.
    into->resize(v.size());
    for (int i = 0; i < v.size(); ++i)
        (*into)[i] = static_cast<Y>(v[i]);
    return a;
}

// Replaces out's contents with converted copies of in.
template <class X, class Y>
int copyOut(const Vector<Y>& in, SimpleVector<X>& out) {
    // The conversion goes into a separate vector, so out keeps its old contents until the last
    // item is done. Taking over out's increment preserves how it grows.
    SimpleVector<X> fresh(in.size(), out.getIncrement());
    for (int i = 0; i < in.size(); ++i)
        fresh[i] = static_cast<X>(in[i]);
    fresh.assign(&out);
    return 1;
}

// Items of an array of elements are held: plain ones owned, data objects by
// one reference each.
void hold(Element* e) {
    // A plain element has no reference count here; storing its pointer is what makes the array its
    // owner.
    if (Context* c = dynamic_cast<Context*>(e))
        c->get_ref("ArrayElement");
}

// Must mirror hold(): same tag, one release for each reference. A null pointer fails the cast and
// is then skipped.
void letGo(Element* e) {
    if (Context* c = dynamic_cast<Context*>(e))
        c->rel_ref("ArrayElement");
    else if (e != nullptr)
        e->deallocate();
}

}  // namespace

ArrayElement::ArrayElement(QV_Type item_type) : item_(knownItemType(item_type)) {}

// The vector of elements holds bare pointers, so the elements have to be let go explicitly.
ArrayElement::~ArrayElement() { clear(); }

int ArrayElement::size() const {
    switch (item_) {
    case QV_IntegerType:
        return ints_.size();
    case QV_Int64Type:
        return int64s_.size();
    case QV_FloatType:
        return floats_.size();
    case QV_StringType:
        return strings_.size();
    default:
        return elements_.size();
    }
}

int ArrayElement::append(Element* e) {
    if (item_ != QV_ArrayType || e == nullptr)
        return 0;
    // From here a plain element belongs to the array and the caller must not free it. For a data
    // object the array adds its own reference, and the caller's stays with the caller.
    hold(e);
    elements_.insert(e);
    return 1;
}

ArrayElement* ArrayElement::from(const SimpleVector<int>& v) {
    auto* a = new ArrayElement(QV_IntegerType);
    return fill(a, &a->ints_, v);
}

// Values above INT_MAX are stored as negative ints: 4294967295 becomes -1, and to_vector() into an
// unsigned vector casts it back to 4294967295.
ArrayElement* ArrayElement::from(const SimpleVector<unsigned int>& v) {
    auto* a = new ArrayElement(QV_IntegerType);
    return fill(a, &a->ints_, v);
}

ArrayElement* ArrayElement::from(const SimpleVector<int64_t>& v) {
    auto* a = new ArrayElement(QV_Int64Type);
    return fill(a, &a->int64s_, v);
}

ArrayElement* ArrayElement::from(const SimpleVector<double>& v) {
    auto* a = new ArrayElement(QV_FloatType);
    return fill(a, &a->floats_, v);
}

ArrayElement* ArrayElement::from(const SimpleVector<String>& v) {
    auto* a = new ArrayElement(QV_StringType);
    return fill(a, &a->strings_, v);
}

// The type of out must fit exactly: integers do not widen into an int64_t vector. On a mismatch,
// or for an array of elements, the result is 0 and out is untouched.
int ArrayElement::to_vector(GenericVector& out) const {
    switch (item_) {
    case QV_IntegerType:
        if (auto* v = dynamic_cast<SimpleVector<int>*>(&out))
            return copyOut(ints_, *v);
        if (auto* v = dynamic_cast<SimpleVector<unsigned int>*>(&out))
            return copyOut(ints_, *v);
        return 0;
    case QV_Int64Type:
        if (auto* v = dynamic_cast<SimpleVector<int64_t>*>(&out))
            return copyOut(int64s_, *v);
        return 0;
    case QV_FloatType:
        if (auto* v = dynamic_cast<SimpleVector<double>*>(&out))
            return copyOut(floats_, *v);
        return 0;
    case QV_StringType:
        if (auto* v = dynamic_cast<SimpleVector<String>*>(&out))
            return copyOut(strings_, *v);
        return 0;
    default:
        return 0;
    }
}

int ArrayElement::route_payload(QvStream& s) {
    switch (s.direction()) {
    case XDR_ENCODE: {
        // Copies, because route() needs variables it can refer to.
        int item = item_;
        int count = size();
        if (!s.route(item) || !s.route(count))
            return 0;
        switch (item_) {
        case QV_IntegerType:
            return vector_route::encodeItems(s, ints_);
        case QV_Int64Type:
            return vector_route::encodeItems(s, int64s_);
        case QV_FloatType:
            return vector_route::encodeItems(s, floats_);
        case QV_StringType:
            return vector_route::encodeItems(s, strings_);
        default:
            return vector_route::encodeItems(s, elements_);
        }
    }
    case XDR_DECODE: {
        // Runs before anything is read, so a failed header leaves an empty array with its old item
        // type.
        clear();
        int item = 0;
        int count = 0;
        // Checked before item_ changes, so item_ can only hold one of the five kinds.
        if (!s.route(item) || knownItemType(static_cast<QV_Type>(item)) != item || !s.route(count))
            return 0;
        item_ = static_cast<QV_Type>(item);
        switch (item_) {
        case QV_IntegerType:
            return vector_route::decodeItems(s, count, 5, ints_);
        case QV_Int64Type:
            return vector_route::decodeItems(s, count, 5, int64s_);
        case QV_FloatType:
            return vector_route::decodeItems(s, count, 5, floats_);
        case QV_StringType:
            return vector_route::decodeItems(s, count, 5, strings_);
        default:
            if (!vector_route::decodeItems(s, count, 5, elements_))
                return 0;
            // Gives decoded data objects the reference that letGo() will later drop, just as
            // append() does.
            for (int i = 0; i < elements_.size(); ++i)
                hold(elements_[i]);
            return 1;
        }
    }
    default:
        return 1;
    }
}

// Elements are let go before their pointers are dropped. item_ stays, so the array can be filled
// again with the same kind.
void ArrayElement::clear() {
    for (int i = 0; i < elements_.size(); ++i)
        letGo(elements_[i]);
    ints_.clear();
    int64s_.clear();
    floats_.clear();
    strings_.clear();
    elements_.clear();
}
