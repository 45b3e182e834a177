/*
 * Writes and reads plain members in the wire form of elements without creating any, decides
 * whether an attribute applies to a stream, and indexes a class's attributes. The put functions
 * send the type code themselves, whereas the take functions expect the caller to have read it. A
 * table is indexed once, in its constructor, and find() then only reads it. Its entries are
 * pointers into its own rows and those of its base tables, so a base table must outlive the tables
 * built on it.
 */
#include "sdo/AttributeTable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace attr_detail {

// Each is the element's own route: the type code, then the value, at one
// more level of nesting.
int putInt(QvStream& s, int v) {
    // Depth is tested first and && stops at the first failure, so nothing is written when the
    // nesting is too deep.
    ElementDepthGuard depth;
    int code = QV_IntegerType;
    return depth.ok() && s.route(code) && s.route(v);
}

int putInt64(QvStream& s, int64_t v) {
    ElementDepthGuard depth;
    int code = QV_Int64Type;
    return depth.ok() && s.route(code) && s.route(v);
}

int putFloat(QvStream& s, double v) {
    ElementDepthGuard depth;
    int code = QV_FloatType;
    return depth.ok() && s.route(code) && s.route(v);
}

int putString(QvStream& s, const String& v) {
    ElementDepthGuard depth;
    int code = QV_StringType;
    // Encoding only reads the string.
    return depth.ok() && s.route(code) && s.route(const_cast<String&>(v));
}

namespace {

// An array: its code, the item type, the count, the items as the array
// element sends them (unsigned ints as ints).
template <class X, class Wire>
int putItems(QvStream& s, const SimpleVector<X>& v, QV_Type item) {
    // One guard covers the whole array: its items are bare values without type codes, not nested
    // elements.
    ElementDepthGuard depth;
    int code = QV_ArrayType;
    int type = item;
    int count = v.size();
    if (!depth.ok() || !s.route(code) || !s.route(type) || !s.route(count))
        return 0;
    for (int i = 0; i < count; ++i) {
        // Converted exactly as ArrayElement does it, so both paths send the same bytes: an
        // unsigned 4294967295 goes out as the int -1.
        Wire w = static_cast<Wire>(const_cast<SimpleVector<X>&>(v)[i]);
        if (!s.route(w))
            return 0;
    }
    return 1;
}

}  // namespace

int putArray(QvStream& s, const SimpleVector<int>& v) { return putItems<int, int>(s, v, QV_IntegerType); }
int putArray(QvStream& s, const SimpleVector<unsigned int>& v) {
    return putItems<unsigned int, int>(s, v, QV_IntegerType);
}
int putArray(QvStream& s, const SimpleVector<int64_t>& v) { return putItems<int64_t, int64_t>(s, v, QV_Int64Type); }
int putArray(QvStream& s, const SimpleVector<double>& v) { return putItems<double, double>(s, v, QV_FloatType); }
// Sends the same header as putArray, then hands the items over in one call; items must point to at
// least count values.
int putInt64Array(QvStream& s, const int64_t* items, int count) {
    ElementDepthGuard depth;
    int code = QV_ArrayType;
    int type = QV_Int64Type;
    if (!depth.ok() || !s.route(code) || !s.route(type) || !s.route(count))
        return 0;
    return s.putInt64s(items, count);
}

// Strings are routed where they lie, which spares the copy per item that putItems would make.
int putArray(QvStream& s, const SimpleVector<String>& v) {
    ElementDepthGuard depth;
    int code = QV_ArrayType;
    int type = QV_StringType;
    int count = v.size();
    if (!depth.ok() || !s.route(code) || !s.route(type) || !s.route(count))
        return 0;
    for (int i = 0; i < count; ++i)
        if (!s.route(const_cast<SimpleVector<String>&>(v)[i]))
            return 0;
    return 1;
}

int takeInt(QvStream& s, int& v) {
    ElementDepthGuard depth;
    return depth.ok() && s.route(v);
}

int takeInt64(QvStream& s, int64_t& v) {
    ElementDepthGuard depth;
    int64_t got = 0;
    if (!depth.ok() || !s.route(got))
        return 0;
    v = got;
    return 1;
}

int takeFloat(QvStream& s, double& v) {
    ElementDepthGuard depth;
    double got = 0;
    if (!depth.ok() || !s.route(got))
        return 0;
    v = got;
    return 1;
}

int takeString(QvStream& s, String& v) {
    ElementDepthGuard depth;
    // One buffer per thread, reused from string to string.
    thread_local std::string text;
    // assign() takes an int length, so a text over 2147483647 bytes is refused before the cast
    // could spoil its size.
    if (!depth.ok() || !s.route(text) || text.size() > static_cast<size_t>(INT32_MAX))
        return 0;
    v.assign(text.data(), static_cast<int>(text.size()));
    return 1;
}

}  // namespace attr_detail

bool Attribute::allowedFor(const Context& obj, const QvStream& s, int version) const {
    // Both bounds are inclusive. since(200) admits peer 200, while before(200) stores 199 as the
    // maximum and so turns 200 away.
    if (version < min_version || version > max_version)
        return false;
    // A zero mask means every stream. With onRoute(0x26000000, 0xFF000000), route word 0x26000005
    // masks to 0x26000000 and passes, but 0x27000005 does not.
    if (route_mask != 0 && (s.routeFlag() & route_mask) != route_value)
        return false;
    // A condition on the object's state is the sender's; a receiver takes what came.
    if (when != nullptr && s.direction() == XDR_ENCODE && !when(obj, s))
        return false;
    return true;
}

bool Attribute::allowed(const Context& obj, const QvStream& s) const {
    return allowedFor(obj, s, Context::peerVersion()) && Context::transactionAllowsSpecification(number) != 0;
}

AttributeTable::AttributeTable(const AttributeTable* base, std::vector<Attribute> rows) : rows_(std::move(rows)) {
    if (base != nullptr)
        all_ = base->all_;
    // all_ grows with each row, so this finds repeats within the new rows as well as against the
    // base. rows_ must not change afterwards, since all_ points into it.
    for (const Attribute& a : rows_) {
        for (const Attribute* b : all_) {
            if (b->number == a.number) {
                // Two entries for one number: a table written wrongly.
                dprintfx(D_ALWAYS, "AttributeTable: attribute %d (%s) is declared twice\n",
                         static_cast<int>(a.number), a.name);
                std::abort();
            }
        }
        all_.push_back(&a);
    }
    // Both indexes stay empty, and find() by number then returns null.
    if (all_.empty())
        return;
    auto [lo, hi] = std::minmax_element(all_.begin(), all_.end(), [](const Attribute* a, const Attribute* b) {
        return a->number < b->number;
    });
    const long span = static_cast<long>((*hi)->number) - static_cast<long>((*lo)->number) + 1;
    // Ten attributes may span up to 104 numbers: 1000 to 1103 gets a direct table, with null in
    // the gaps, and 1000 to 1104 is hashed.
    if (span <= 4 * static_cast<long>(all_.size()) + 64) {
        first_ = (*lo)->number;
        direct_.assign(static_cast<size_t>(span), nullptr);
        for (const Attribute* a : all_)
            direct_[static_cast<size_t>(a->number - first_)] = a;
    } else {
        // size and shift_ move together: 16 slots need the top 4 of 64 bits, hence 60. Twenty
        // attributes need at least 40 slots, so size goes 16, 32, 64 and shift_ ends at 58.
        size_t size = 16;
        shift_ = 60;
        while (size < 2 * all_.size()) {
            size *= 2;
            --shift_;
        }
        hashed_.assign(size, nullptr);
        for (const Attribute* a : all_) {
            size_t i = slotOf(a->number);
            // On a collision the next free slot is taken, wrapping at the end; the mask works
            // because size is a power of two.
            while (hashed_[i] != nullptr)
                i = (i + 1) & (size - 1);
            hashed_[i] = a;
        }
    }
}

// Fibonacci hashing: the numbers of one class cluster in a few ranges far
// apart, which the multiplication spreads over the top bits.
size_t AttributeTable::slotOf(int number) const {
    // Going through uint32_t keeps a negative number from being sign-extended. The shift leaves a
    // value from 0 to size - 1.
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(number)) * 0x9E3779B97F4A7C15ull) >>
                               shift_);
}

const Attribute* AttributeTable::find(QV_Specification number) const {
    const int n = static_cast<int>(number);
    if (!direct_.empty()) {
        if (n < first_ || n - first_ >= static_cast<int>(direct_.size()))
            return nullptr;
        return direct_[static_cast<size_t>(n - first_)];
    }
    // An empty table would otherwise give a mask of all ones and an index into nothing.
    if (hashed_.empty())
        return nullptr;
    const size_t mask = hashed_.size() - 1;
    // Ends at the number or at an empty slot, and at least half the slots are empty.
    for (size_t i = slotOf(n);; i = (i + 1) & mask) {
        const Attribute* a = hashed_[i];
        if (a == nullptr || a->number == number)
            return a;
    }
}

const Attribute* AttributeTable::find(const char* name) const {
    if (name == nullptr)
        return nullptr;
    // Names are not checked for repeats when the table is built; the first match wins, so a base
    // class's entry comes before a derived one.
    for (const Attribute* a : all_)
        if (a->name != nullptr && std::strcmp(a->name, name) == 0)
            return a;
    return nullptr;
}
