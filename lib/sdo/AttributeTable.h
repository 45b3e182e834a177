#pragma once
// The one table of attributes a data object class declares. fetch, insert,
// encode and decode of Context walk it (the base class's entries first).
//
//   class Job : public Context {
//   public:
//       QV_Type sub_type() const override { return QV_JobType; }
//       static const AttributeTable& table();
//       const AttributeTable& attributeTable() const override { return table(); }
//       int number = 0;
//       String host;
//       Vector<String> names;
//       ContextRef<Step> first;        // one reference held
//   };
//
//   const AttributeTable& Job::table() {
//       static const AttributeTable t = AttributeTable::of<Job, Context>(
//           attr<&Job::number>(QV_VarJobNumber, "number"),
//           attr<&Job::host>(QV_VarJobHost, "host").since(200),
//           attr<&Job::names>(QV_VarJobNames, "names"),
//           attr<&Job::first>(QV_VarJobFirst, "first").onRoute(0x26000000, 0xFF000000));
//       return t;
//   }
//
// attr<&C::member> works for int, bool, enums, unsigned int, int64_t (and
// time_t), double, String, Vector of int / unsigned int / int64_t / double /
// String, ContextRef<X> (a nested object, replaced on decode) and data
// objects held by value (lists: decoded in place). attr<&C::get, &C::set>
// takes member functions `Element* get() const` (a new element, the member
// object itself for a data object, or null for nothing) and
// `int set(Element*)` (nonzero on success; never releases the element; keeps
// a data object only by taking a reference); set may be nullptr (the value
// is then read and thrown away on decode).
//
// A table that repeats an attribute number (its own or its base's) is a
// programming error: the process aborts when the table is built.
#include <climits>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdo/ArrayElement.h"
#include "sdo/Context.h"
#include "sdo/ContextRef.h"
#include "sdo/stream/RouteFlag.h"

class QvStream;

struct Attribute {
    QV_Specification number;
    const char* name;
    Element* (*get)(const Context&);
    int (*set)(Context&, Element*);  // null: read only
    // A plain member's whole element (type code, value) written straight
    // from the member, the bytes get() and the element's route would give;
    // null for getters and data objects.
    int (*put)(const Context&, QvStream&) = nullptr;
    // Decoding of a plain member: given the type code just read, reads the
    // value straight into the member when the code is the member's own kind
    // (what the element and set() would store): 1, or 0 when the stream
    // failed. -1 (nothing more read) for another kind. Null where there is
    // no such path.
    int (*take)(Context&, QvStream&, int code) = nullptr;
    bool in_place = false;           // decode into the object get() gives
    int min_version = 0;             // peers from this version on
    int max_version = INT_MAX;       // up to this version
    RouteFlag_t route_mask = 0;      // on streams with (route word & mask) == value
    RouteFlag_t route_value = 0;
    bool (*when)(const Context&, const QvStream&) = nullptr;  // encoding only

    // Whether the entry goes on (or is taken from) this stream now: peer
    // version, route word, the entry's condition and the transaction's list.
    bool allowed(const Context& obj, const QvStream& s) const;
    // The same without the transaction's list, for a peer of that version.
    bool allowedFor(const Context& obj, const QvStream& s, int version) const;
};

// An attribute of class C; the builders return a changed copy.
template <class C>
struct AttributeOf : Attribute {
    AttributeOf since(int version) const {
        AttributeOf a = *this;
        a.min_version = version;
        return a;
    }
    AttributeOf before(int version) const {
        AttributeOf a = *this;
        a.max_version = version - 1;
        return a;
    }
    AttributeOf onRoute(RouteFlag_t value, RouteFlag_t mask = 0xFFFFFFFFu) const {
        AttributeOf a = *this;
        a.route_mask = mask;
        a.route_value = value & mask;
        return a;
    }
    // Only while Pred holds: `bool C::pred(const QvStream&) const` or
    // `bool pred(const C&, const QvStream&)`.
    template <auto Pred>
    AttributeOf onlyIf() const {
        AttributeOf a = *this;
        a.when = [](const Context& c, const QvStream& s) -> bool {
            const C& obj = static_cast<const C&>(c);
            if constexpr (std::is_member_function_pointer_v<decltype(Pred)>)
                return (obj.*Pred)(s);
            else
                return Pred(obj, s);
        };
        return a;
    }
    // Decode into the object get() gives instead of a new element.
    AttributeOf inPlace() const {
        AttributeOf a = *this;
        a.in_place = true;
        return a;
    }
};

namespace attr_detail {

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
    using Class = C;
    using Field = F;
};
template <class G>
struct GetterOf;
template <class C>
struct GetterOf<Element* (C::*)() const> {
    using Class = C;
};

// The wire form of the plain elements, written from a value: an integer,
// a 64-bit integer, a float, a string, an array of those.
int putInt(QvStream& s, int v);
int putInt64(QvStream& s, int64_t v);
int putFloat(QvStream& s, double v);
int putString(QvStream& s, const String& v);
int putArray(QvStream& s, const SimpleVector<int>& v);
int putArray(QvStream& s, const SimpleVector<unsigned int>& v);
int putArray(QvStream& s, const SimpleVector<int64_t>& v);
int putArray(QvStream& s, const SimpleVector<double>& v);
int putArray(QvStream& s, const SimpleVector<String>& v);
int putInt64Array(QvStream& s, const int64_t* items, int count);
// The value of an element whose type code was read, at one more level of
// nesting; the target is left as it was when the stream fails.
int takeInt(QvStream& s, int& v);
int takeInt64(QvStream& s, int64_t& v);
int takeFloat(QvStream& s, double& v);
int takeString(QvStream& s, String& v);

// How a member of type F becomes an element and back (and, for the plain
// kinds, goes on the wire without one: put).
template <class F, class = void>
struct Field;

template <>
struct Field<int> {
    static constexpr bool in_place = false;
    static Element* get(const int& v) { return Element::allocate_int(v); }
    static int put(const int& v, QvStream& s) { return putInt(s, v); }
    static int take(int& v, QvStream& s, int code) { return code == QV_IntegerType ? takeInt(s, v) : -1; }
    static int set(int& v, Element* e) { return e->to_int(v); }
};
template <>
struct Field<bool> {
    static constexpr bool in_place = false;
    static Element* get(const bool& v) { return Element::allocate_int(v ? 1 : 0); }
    static int put(const bool& v, QvStream& s) { return putInt(s, v ? 1 : 0); }
    static int take(bool& v, QvStream& s, int code) {
        int i = 0;
        if (code != QV_IntegerType)
            return -1;
        if (!takeInt(s, i))
            return 0;
        v = i != 0;
        return 1;
    }
    static int set(bool& v, Element* e) {
        int i = 0;
        if (!e->to_int(i))
            return 0;
        v = i != 0;
        return 1;
    }
};
template <>
struct Field<unsigned int> {
    static constexpr bool in_place = false;
    static Element* get(const unsigned int& v) { return Element::allocate_int(static_cast<int>(v)); }
    static int put(const unsigned int& v, QvStream& s) { return putInt(s, static_cast<int>(v)); }
    static int take(unsigned int& v, QvStream& s, int code) {
        int i = 0;
        if (code != QV_IntegerType)
            return -1;
        if (!takeInt(s, i))
            return 0;
        v = static_cast<unsigned int>(i);
        return 1;
    }
    static int set(unsigned int& v, Element* e) {
        int i = 0;
        if (!e->to_int(i))
            return 0;
        v = static_cast<unsigned int>(i);
        return 1;
    }
};
template <class E>
struct Field<E, std::enable_if_t<std::is_enum_v<E>>> {
    static_assert(sizeof(E) <= sizeof(int), "enumerations travel as XDR ints");
    static constexpr bool in_place = false;
    static Element* get(const E& v) { return Element::allocate_int(static_cast<int>(v)); }
    static int put(const E& v, QvStream& s) { return putInt(s, static_cast<int>(v)); }
    static int take(E& v, QvStream& s, int code) {
        int i = 0;
        if (code != QV_IntegerType)
            return -1;
        if (!takeInt(s, i))
            return 0;
        v = static_cast<E>(i);
        return 1;
    }
    static int set(E& v, Element* e) {
        int i = 0;
        if (!e->to_int(i))
            return 0;
        v = static_cast<E>(i);
        return 1;
    }
};
template <>
struct Field<int64_t> {
    static constexpr bool in_place = false;
    static Element* get(const int64_t& v) { return Element::allocate_int64(v); }
    static int put(const int64_t& v, QvStream& s) { return putInt64(s, v); }
    static int take(int64_t& v, QvStream& s, int code) { return code == QV_Int64Type ? takeInt64(s, v) : -1; }
    static int set(int64_t& v, Element* e) { return e->to_int64(v); }
};
template <>
struct Field<double> {
    static constexpr bool in_place = false;
    static Element* get(const double& v) { return Element::allocate_float(v); }
    static int put(const double& v, QvStream& s) { return putFloat(s, v); }
    static int take(double& v, QvStream& s, int code) { return code == QV_FloatType ? takeFloat(s, v) : -1; }
    static int set(double& v, Element* e) { return e->to_float(v); }
};
template <>
struct Field<String> {
    static constexpr bool in_place = false;
    static Element* get(const String& v) { return Element::allocate_string(v); }
    static int put(const String& v, QvStream& s) { return putString(s, v); }
    static int take(String& v, QvStream& s, int code) { return code == QV_StringType ? takeString(s, v) : -1; }
    static int set(String& v, Element* e) {
        if (e->sub_type() != QV_StringType)
            return 0;
        e->to_string(v);
        return 1;
    }
};
template <class X>
struct Field<Vector<X>, std::void_t<decltype(ArrayElement::from(std::declval<const SimpleVector<X>&>()))>> {
    static constexpr bool in_place = false;
    static Element* get(const Vector<X>& v) { return ArrayElement::from(v); }
    static int put(const Vector<X>& v, QvStream& s) { return putArray(s, v); }
    static int set(Vector<X>& v, Element* e) { return e->to_vector(v); }
};
template <class X>
struct Field<ContextRef<X>> {
    static constexpr bool in_place = false;
    static Element* get(const ContextRef<X>& r) { return r.get(); }
    static int set(ContextRef<X>& r, Element* e) {
        X* x = dynamic_cast<X*>(e);
        if (x == nullptr)
            return 0;
        r.reset(x);
        return 1;
    }
};
template <class X>
struct Field<X, std::enable_if_t<std::is_base_of_v<Context, X>>> {
    static constexpr bool in_place = true;
    static Element* get(const X& x) { return const_cast<X*>(&x); }
    static int set(X& x, Element* e) { return e == static_cast<Element*>(&x) ? 1 : 0; }
};

template <class Conv, class F, class = void>
struct HasTake : std::false_type {};
template <class Conv, class F>
struct HasTake<Conv, F, std::void_t<decltype(Conv::take(std::declval<F&>(), std::declval<QvStream&>(), 0))>>
    : std::true_type {};

template <class Conv, class F, class = void>
struct HasPut : std::false_type {};
template <class Conv, class F>
struct HasPut<Conv, F, std::void_t<decltype(Conv::put(std::declval<const F&>(), std::declval<QvStream&>()))>>
    : std::true_type {};

}  // namespace attr_detail

// An attribute over a data member.
template <auto Member>
AttributeOf<typename attr_detail::MemberOf<decltype(Member)>::Class> attr(QV_Specification number,
                                                                          const char* name) {
    using C = typename attr_detail::MemberOf<decltype(Member)>::Class;
    using F = typename attr_detail::MemberOf<decltype(Member)>::Field;
    using Conv = attr_detail::Field<F>;
    static_assert(std::is_base_of_v<Context, C>, "attributes belong to data object classes");
    AttributeOf<C> a;
    a.number = number;
    a.name = name;
    a.get = [](const Context& c) -> Element* { return Conv::get(static_cast<const C&>(c).*Member); };
    a.set = [](Context& c, Element* e) -> int { return Conv::set(static_cast<C&>(c).*Member, e); };
    if constexpr (attr_detail::HasPut<Conv, F>::value)
        a.put = [](const Context& c, QvStream& s) -> int { return Conv::put(static_cast<const C&>(c).*Member, s); };
    if constexpr (attr_detail::HasTake<Conv, F>::value)
        a.take = [](Context& c, QvStream& s, int code) -> int { return Conv::take(static_cast<C&>(c).*Member, s, code); };
    a.in_place = Conv::in_place;
    return a;
}

// An attribute over a getter and a setter (or nullptr for none), and
// optionally `int C::put(QvStream&) const`, which writes the bytes of the
// element get() gives (type code, value) without making it, and
// `int C::take(QvStream&, int code)`, which reads the value of an element
// whose type code was read as Attribute::take does.
template <auto Get, auto Set, auto Put = nullptr, auto Take = nullptr>
AttributeOf<typename attr_detail::GetterOf<decltype(Get)>::Class> attr(QV_Specification number,
                                                                       const char* name) {
    using C = typename attr_detail::GetterOf<decltype(Get)>::Class;
    static_assert(std::is_base_of_v<Context, C>, "attributes belong to data object classes");
    AttributeOf<C> a;
    a.number = number;
    a.name = name;
    a.get = [](const Context& c) -> Element* { return (static_cast<const C&>(c).*Get)(); };
    if constexpr (std::is_same_v<decltype(Set), std::nullptr_t>) {
        a.set = nullptr;
    } else {
        static_assert(std::is_same_v<decltype(Set), int (C::*)(Element*)>, "setter: int C::set(Element*)");
        a.set = [](Context& c, Element* e) -> int { return (static_cast<C&>(c).*Set)(e); };
    }
    if constexpr (!std::is_same_v<decltype(Put), std::nullptr_t>) {
        static_assert(std::is_same_v<decltype(Put), int (C::*)(QvStream&) const>, "put: int C::put(QvStream&) const");
        a.put = [](const Context& c, QvStream& s) -> int { return (static_cast<const C&>(c).*Put)(s); };
    }
    if constexpr (!std::is_same_v<decltype(Take), std::nullptr_t>) {
        static_assert(std::is_same_v<decltype(Take), int (C::*)(QvStream&, int)>, "take: int C::take(QvStream&, int)");
        a.take = [](Context& c, QvStream& s, int code) -> int { return (static_cast<C&>(c).*Take)(s, code); };
    }
    return a;
}

class AttributeTable {
public:
    // The empty table (the base class's).
    AttributeTable() = default;
    AttributeTable(const AttributeTable&) = delete;
    AttributeTable& operator=(const AttributeTable&) = delete;

    // T's table: its base class Base's attributes, then these.
    template <class T, class Base, class... Cs>
    static AttributeTable of(const AttributeOf<Cs>&... rows) {
        static_assert(std::is_base_of_v<Base, T> && !std::is_same_v<Base, T>, "Base must be a base class of T");
        static_assert((std::is_base_of_v<Cs, T> && ...), "an attribute of a class that T does not derive from");
        return AttributeTable(&Base::table(), std::vector<Attribute>{rows...});
    }

    // By number through an index (a direct table over the numbers' span
    // when it is dense, else a hash table); by name by search.
    const Attribute* find(QV_Specification number) const;
    const Attribute* find(const char* name) const;
    // Every attribute, the base class's first, each in its declared order.
    const std::vector<const Attribute*>& all() const { return all_; }

private:
    AttributeTable(const AttributeTable* base, std::vector<Attribute> rows);

    std::vector<Attribute> rows_;
    std::vector<const Attribute*> all_;
    // The slot a number's search starts at in hashed_.
    size_t slotOf(int number) const;

    // Direct: direct_[number - first_]; otherwise hashed_, open addressing
    // with linear probing, at most half full (an empty slot ends a search).
    int first_ = 0;
    std::vector<const Attribute*> direct_;
    std::vector<const Attribute*> hashed_;
    int shift_ = 0;
};
