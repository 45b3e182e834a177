#pragma once
// An array element: a count, then items of one type.
//
// Wire form: QV_ArrayType, the item type (XDR int), the count (XDR int), then
// the items: XDR ints for QV_IntegerType, XDR hypers for QV_Int64Type, XDR
// doubles for QV_FloatType, XDR strings for QV_StringType, and whole elements
// (type code and value) for QV_ArrayType, an array of elements.
//
// Vectors of int, unsigned int (as integers), int64_t, double and string
// convert both ways (from(), to_vector()). An array of elements owns its
// plain items and holds one reference on each data object among them.
#include <cstdint>

#include "sdo/Element.h"

class ArrayElement : public Element {
public:
    // item_type: QV_IntegerType, QV_Int64Type, QV_FloatType, QV_StringType or
    // QV_ArrayType (items are elements); anything else gives an array of
    // elements.
    explicit ArrayElement(QV_Type item_type);
    ~ArrayElement() override;
    ArrayElement(const ArrayElement&) = delete;
    ArrayElement& operator=(const ArrayElement&) = delete;

    QV_Type type() const override { return QV_ArrayType; }
    QV_Type item_type() const { return item_; }
    int size() const;

    // The items, when the array holds that kind (else null).
    Vector<int>* ints() { return item_ == QV_IntegerType ? &ints_ : nullptr; }
    Vector<int64_t>* int64s() { return item_ == QV_Int64Type ? &int64s_ : nullptr; }
    Vector<double>* floats() { return item_ == QV_FloatType ? &floats_ : nullptr; }
    Vector<String>* strings() { return item_ == QV_StringType ? &strings_ : nullptr; }
    // Items of an array of elements; add them with append.
    const Vector<Element*>* elements() const { return item_ == QV_ArrayType ? &elements_ : nullptr; }
    // Takes the element into an array of elements; 0 (element untouched) for
    // other arrays or a null element.
    int append(Element* e);

    static ArrayElement* from(const SimpleVector<int>& v);
    static ArrayElement* from(const SimpleVector<unsigned int>& v);
    static ArrayElement* from(const SimpleVector<int64_t>& v);
    static ArrayElement* from(const SimpleVector<double>& v);
    static ArrayElement* from(const SimpleVector<String>& v);

    // Replaces the contents of a SimpleVector (or Vector) of the matching
    // type; its capacity becomes the count and its increment stays.
    int to_vector(GenericVector& out) const override;

    int route_payload(QvStream& s) override;
    void clear() override;

private:
    QV_Type item_;
    Vector<int> ints_;
    Vector<int64_t> int64s_;
    Vector<double> floats_;
    Vector<String> strings_;
    Vector<Element*> elements_;
};
