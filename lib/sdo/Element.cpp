#include "sdo/Element.h"

#include "sdo/ArrayElement.h"
#include "sdo/Context.h"
#include "sdo/DefaultElement.h"
#include "sdo/DottedDecimalElement.h"
#include "sdo/FloatElement.h"
#include "sdo/Int64Element.h"
#include "sdo/IntegerElement.h"
#include "sdo/NullElement.h"
#include "sdo/StringElement.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {

thread_local int t_depth = 0;
// A type code route_decode has already read for the element it made; the
// element's route() takes it instead of reading one.
thread_local bool t_code_pending = false;
thread_local int t_pending_code = 0;

int takeTypeCode(QvStream& s, int& code) {
    if (t_code_pending) {
        t_code_pending = false;
        code = t_pending_code;
        return 1;
    }
    return s.route(code);
}

}  // namespace

ElementDepthGuard::ElementDepthGuard() : ok_(++t_depth <= Element::MaxDecodeDepth) {}

ElementDepthGuard::~ElementDepthGuard() { --t_depth; }

Element::~Element() = default;

const char* Element::type_name() const { return type_to_string(sub_type()); }

const String& Element::to_string(String& out) const {
    out = "";
    return out;
}

int Element::to_int(int&) const { return 0; }
int Element::to_int64(int64_t&) const { return 0; }
int Element::to_float(double&) const { return 0; }
int Element::to_vector(GenericVector&) const { return 0; }
int Element::to_ELEM(ELEM*&) const { return 0; }

void Element::deallocate() { delete this; }

int Element::route(QvStream& s) {
    ElementDepthGuard depth;
    if (!depth.ok()) {
        t_code_pending = false;
        return 0;
    }
    switch (s.direction()) {
    case XDR_ENCODE: {
        int code = sub_type();
        return s.route(code) && route_payload(s);
    }
    case XDR_DECODE: {
        int code = 0;
        if (!takeTypeCode(s, code) || code != sub_type())
            return 0;
        return route_payload(s);
    }
    default:
        return 1;
    }
}

Element* Element::arithmetic(Element*, Operator) { return nullptr; }
Element* Element::logical(Element*, Operator) { return nullptr; }
Element* Element::unary_plus() { return nullptr; }
Element* Element::unary_minus() { return nullptr; }
Element* Element::unary_not() { return nullptr; }
Element* Element::eval(Vector<Context*>&) { return nullptr; }
Element* Element::copy() { return this; }

Element* Element::allocate_int(int v) { return new IntegerElement(v); }
Element* Element::allocate_int64(int64_t v) { return new Int64Element(v); }
Element* Element::allocate_null() { return new NullElement(); }
Element* Element::allocate_default() { return new DefaultElement(); }
Element* Element::allocate_float(double v) { return new FloatElement(v); }
Element* Element::allocate_string(const String& s) { return new StringElement(s); }
Element* Element::allocate_array(QV_Type item_type) { return new ArrayElement(item_type); }

Element* Element::allocate_dotted_decimal(const String& text) {
    auto* d = new DottedDecimalElement();
    if (!d->parse(text)) {
        delete d;
        return nullptr;
    }
    return d;
}

Element* Element::allocate_element(QV_Type type) {
    switch (type) {
    case QV_IntegerType:
        return new IntegerElement();
    case QV_Int64Type:
        return new Int64Element();
    case QV_FloatType:
        return new FloatElement();
    case QV_StringType:
        return new StringElement();
    case QV_NullType:
        return new NullElement();
    case QV_DefaultType:
        return new DefaultElement();
    case QV_DottedDecimalType:
        return new DottedDecimalElement();
    case QV_ArrayType:
        return new ArrayElement(QV_ArrayType);
    default:
        return TypeRegistry::create(type);
    }
}

int Element::route_decode(QvStream& s, Element*& e) {
    if (s.direction() != XDR_DECODE)
        return 0;
    if (e != nullptr)
        return e->route(s);
    int code = 0;
    if (!s.route(code))
        return 0;
    return route_decode_after_code(s, code, e);
}

int Element::route_decode_after_code(QvStream& s, int code, Element*& e) {
    Element* made = allocate_element(static_cast<QV_Type>(code));
    if (made == nullptr)
        return 0;
    t_code_pending = true;
    t_pending_code = code;
    int ok = made->route(s);
    t_code_pending = false;
    if (!ok) {
        discard(made);
        return 0;
    }
    e = made;
    return 1;
}

void Element::discard(Element* e) {
    if (e == nullptr)
        return;
    if (Context* c = Context::of(e)) {
        if (c->display_ref() == 0)
            delete c;
        return;
    }
    e->deallocate();
}

// The stream's object routing: the element itself when encoding; decoding
// goes into the object pointed to (there must be one).
int QvStream::route(Element* const& e) {
    switch (direction()) {
    case XDR_ENCODE:
        if (e == nullptr) {
            NullElement none;
            return none.route(*this);
        }
        return e->route(*this);
    case XDR_DECODE: {
        if (e == nullptr)
            return 0;
        Element* into = e;
        return Element::route_decode(*this, into);
    }
    default:
        return 1;
    }
}
