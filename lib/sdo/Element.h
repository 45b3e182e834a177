#pragma once
// A self-describing typed value: integers, 64-bit integers, floats, strings,
// arrays, dotted decimals, null, default, and the data objects (Context).
//
// Wire form: an XDR int type code (the element's sub_type()), then the value
// (route_payload). A reader makes the right kind of element from the stream
// alone (route_decode). Decoding is bounded: nesting depth by MaxDecodeDepth,
// string lengths by the stream's maxDecodeLength(), array and vector counts by
// MaxDecodeCount and by the bytes the record really holds.
#include <cstdint>

#include "sdo/QvType.h"
#include "util/String.h"
#include "util/Vector.h"

class Context;
class GenericVector;
class QvStream;
struct ELEM;

enum Operator {
    op_NONE = 0,
    op_PLUS = 1,
    op_MINUS = 2,
    op_MULT = 3,
    op_DIV = 4,
    op_LE = 5,
    op_GE = 6,
    op_LT = 7,
    op_GT = 8,
    op_EQ = 9,
    op_NE = 10,
    op_AND = 11,
    op_OR = 12,
    op_NOT = 13,
    op_NOOP = 14,
    MaxOperator = 15,
};

class Element {
public:
    // Deepest nesting of elements a decoder accepts (and an encoder writes).
    static constexpr int MaxDecodeDepth = 64;
    // Most items an array or vector may announce on the wire.
    static constexpr int MaxDecodeCount = 1 << 24;

    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
    virtual ~Element();

    virtual QV_Type type() const = 0;
    virtual QV_Type sub_type() const { return type(); }
    // type_to_string(sub_type()).
    virtual const char* type_name() const;

    // Conversions: nonzero when this kind can give its value in that form;
    // on 0 the argument is left as it was and must not be used.
    // to_string assigns "" for kinds without a text form.
    virtual const String& to_string(String& out) const;
    virtual int to_int(int& out) const;
    virtual int to_int64(int64_t& out) const;
    virtual int to_float(double& out) const;
    // Fills a vector of the matching element type (see ArrayElement).
    virtual int to_vector(GenericVector& out) const;
    virtual int to_ELEM(ELEM*& out) const;

    // Destroys a plain element. Data objects keep their own rule (Context).
    virtual void deallocate();

    // The whole element (type code, then value) in the stream's direction.
    // Decoding checks that the code on the stream is this element's sub_type().
    // An override (to save and restore stream settings, say) must route
    // nothing before it calls its base's route: route_decode hands the type
    // code it has already read to that call.
    virtual int route(QvStream& s);
    // The value alone, in the stream's direction.
    virtual int route_payload(QvStream& s) = 0;

    // Operations of the expression kinds; null: no result.
    virtual Element* arithmetic(Element* other, Operator op);
    virtual Element* logical(Element* other, Operator op);
    virtual Element* unary_plus();
    virtual Element* unary_minus();
    virtual Element* unary_not();
    virtual Element* eval(Vector<Context*>& contexts);

    // The element itself: no new object is made.
    virtual Element* copy();
    virtual void clear() = 0;

    // Factories; each gives a new element the caller releases with deallocate.
    static Element* allocate_int(int v);
    static Element* allocate_int64(int64_t v);
    static Element* allocate_null();
    static Element* allocate_default();
    static Element* allocate_float(double v);
    static Element* allocate_string(const String& s);
    // An empty array whose items are of item_type (see ArrayElement).
    static Element* allocate_array(QV_Type item_type);
    // "1.2.3"; null when the text is not dot-separated decimal numbers.
    static Element* allocate_dotted_decimal(const String& text);
    // An empty element of any type code: the plain kinds here, data objects
    // from the type registry. Null for a code nobody can make.
    static Element* allocate_element(QV_Type type);

    // Reads one element. With e null it makes an element of the type the
    // stream names and stores it in e; otherwise it decodes into e (the type
    // on the stream must be e's). Nonzero on success. On failure an element it
    // made is destroyed and e is left as it was.
    static int route_decode(QvStream& s, Element*& e);
    // The same for a stream whose next element's type code was already read
    // (code); e must be null.
    static int route_decode_after_code(QvStream& s, int code, Element*& e);

    // Destroys an element nobody holds: a plain one through deallocate, a
    // data object whose reference count is 0 by deleting it. A referenced data
    // object is left alone.
    static void discard(Element* e);
};

// Counts nesting while elements are routed on this thread; routing deeper than
// Element::MaxDecodeDepth fails. Decoders that recurse outside route() (fast
// paths) hold one per level.
class ElementDepthGuard {
public:
    ElementDepthGuard();
    ~ElementDepthGuard();
    ElementDepthGuard(const ElementDepthGuard&) = delete;
    ElementDepthGuard& operator=(const ElementDepthGuard&) = delete;
    // False when this level is one too deep.
    bool ok() const { return ok_; }

private:
    bool ok_;
};
