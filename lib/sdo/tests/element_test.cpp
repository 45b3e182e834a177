// Element kinds: conversions, wire forms, decoding by type, factories.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "element_streams.h"
#include "sdo/ArrayElement.h"
#include "sdo/Context.h"
#include "sdo/DottedDecimalElement.h"
#include "sdo/Element.h"
#include "sdo/IntegerElement.h"
#include "sdo/NullElement.h"
#include "sdo/StringElement.h"

using sdotest::ints;
using sdotest::MemoryWire;
using sdotest::xstr;

namespace {

// Goes through discard() instead of a plain delete, because the same pointer type also holds
// Context objects, which are counted and must survive while someone else has a reference.
struct Deleter {
    void operator()(Element* e) const { Element::discard(e); }
};
using Owned = std::unique_ptr<Element, Deleter>;

// The string starts as "junk" so that a to_string() that leaves its argument alone is noticed. The
// kinds without a text must actively set it to empty.
std::string text(const Element& e) {
    String s("junk");
    e.to_string(s);
    return s.c_str();
}

// Where a has-flag is false, the value beside it is not looked at: the test then expects its own
// starting value of 99 to be still there.
struct ConversionCase {
    const char* name;
    std::function<Element*()> make;
    QV_Type type;
    bool hasInt;
    int intValue;
    bool hasInt64;
    int64_t int64Value;
    bool hasFloat;
    double floatValue;
    const char* asText;
};

TEST(ElementKinds, ConversionsGiveOnlyWhatTheKindHas) {
    // A conversion must not lose anything or parse text. The wide value is 2 to the power 40,
    // which does not fit an int, so to_int refuses it while to_int64 and to_float give
    // 1099511627776. The float 2.5 gives no integer, and the string "12" gives no number at all.
    const std::vector<ConversionCase> cases = {
        {"int", [] { return Element::allocate_int(-7); }, QV_IntegerType, true, -7, true, -7, true, -7.0, "-7"},
        {"int64 small", [] { return Element::allocate_int64(42); }, QV_Int64Type, true, 42, true, 42, true, 42.0, "42"},
        {"int64 wide", [] { return Element::allocate_int64(int64_t{1} << 40); }, QV_Int64Type, false, 0, true,
         int64_t{1} << 40, true, 1099511627776.0, "1099511627776"},
        {"float", [] { return Element::allocate_float(2.5); }, QV_FloatType, false, 0, false, 0, true, 2.5, "2.5"},
        {"string", [] { return Element::allocate_string("12"); }, QV_StringType, false, 0, false, 0, false, 0, "12"},
        {"null", [] { return Element::allocate_null(); }, QV_NullType, false, 0, false, 0, false, 0, ""},
        {"default", [] { return Element::allocate_default(); }, QV_DefaultType, false, 0, false, 0, false, 0, ""},
        {"dotted", [] { return Element::allocate_dotted_decimal("3.2.10"); }, QV_DottedDecimalType, false, 0, false,
         0, false, 0, "3.2.10"},
        {"array", [] { return Element::allocate_array(QV_IntegerType); }, QV_ArrayType, false, 0, false, 0, false, 0,
         ""},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Owned e(c.make());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type(), c.type);
        EXPECT_EQ(e->sub_type(), c.type);
        EXPECT_STREQ(e->type_name(), type_to_string(c.type));
        // The 99 is a mark: a conversion that answers 0 must also leave the caller's variable
        // untouched, so callers may preset a default.
        int i = 99;
        EXPECT_EQ(e->to_int(i) != 0, c.hasInt);
        EXPECT_EQ(i, c.hasInt ? c.intValue : 99);
        int64_t h = 99;
        EXPECT_EQ(e->to_int64(h) != 0, c.hasInt64);
        EXPECT_EQ(h, c.hasInt64 ? c.int64Value : 99);
        double f = 99;
        EXPECT_EQ(e->to_float(f) != 0, c.hasFloat);
        EXPECT_EQ(f, c.hasFloat ? c.floatValue : 99);
        EXPECT_EQ(text(*e), c.asText);
        // No expression kinds yet: every operation answers "no result".
        EXPECT_EQ(e->arithmetic(e.get(), op_PLUS), nullptr);
        EXPECT_EQ(e->logical(e.get(), op_AND), nullptr);
        EXPECT_EQ(e->unary_minus(), nullptr);
        // copy() returns the element itself, not a second object. Putting the result in another
        // Owned would discard the same element twice.
        EXPECT_EQ(e->copy(), e.get());
        ELEM* elem = nullptr;
        EXPECT_EQ(e->to_ELEM(elem), 0);
    }
}

// All the elements share one record and are read back in the order they were written. An element
// that reads a word too many or too few therefore makes the following ones fail as well.
TEST(ElementKinds, EachKindRoundTripsAndIsMadeFromTheStreamAlone) {
    MemoryWire w;
    std::vector<Owned> sent;
    sent.emplace_back(Element::allocate_int(INT_MIN));
    sent.emplace_back(Element::allocate_int64(-(int64_t{1} << 50)));
    sent.emplace_back(Element::allocate_float(-0.125));
    sent.emplace_back(Element::allocate_string(String(std::string(300, 'x').c_str())));
    sent.emplace_back(Element::allocate_string(""));
    sent.emplace_back(Element::allocate_null());
    sent.emplace_back(Element::allocate_default());
    sent.emplace_back(Element::allocate_dotted_decimal("1.0.22"));
    Vector<String> names(0, 5);
    names.insert("a");
    names.insert("bc");
    sent.emplace_back(ArrayElement::from(names));
    // An array with item type QV_ArrayType holds elements of differing kinds, here an int and a
    // string. It is the one that answers elements() in the check below; the array built from names
    // answers strings().
    auto* mixed = new ArrayElement(QV_ArrayType);
    mixed->append(Element::allocate_int(5));
    mixed->append(Element::allocate_string("five"));
    sent.emplace_back(mixed);
    sent.emplace_back(new Context());
    for (Owned& e : sent)
        ASSERT_TRUE(e->route(*w.out));
    QvStream& in = w.reader();
    for (Owned& e : sent) {
        SCOPED_TRACE(e->type_name());
        // A null pointer asks route_decode to make the object from the type number in the stream.
        // A non-null pointer would be decoded into instead.
        Element* got = nullptr;
        ASSERT_TRUE(Element::route_decode(in, got));
        Owned held(got);
        EXPECT_EQ(got->type(), e->type());
        EXPECT_EQ(text(*got), text(*e));
        // Both arrays have two entries, so once the sizes agree, index 1 is valid in the strings
        // branch. That branch expects "bc" by name, so another typed array added to the list above
        // would need its own comparison.
        if (auto* a = dynamic_cast<ArrayElement*>(got)) {
            auto* b = dynamic_cast<ArrayElement*>(e.get());
            ASSERT_EQ(a->item_type(), b->item_type());
            ASSERT_EQ(a->size(), b->size());
            if (a->elements() != nullptr)
                for (int i = 0; i < a->size(); ++i)
                    EXPECT_EQ(text(*(*a->elements())[i]), text(*(*b->elements())[i]));
            else
                EXPECT_STREQ((*a->strings())[1].c_str(), "bc");
        }
    }
}

TEST(ElementKinds, WireBytes) {
    struct Case {
        const char* name;
        std::function<Element*()> make;
        std::string bytes;
    };
    // Each element starts with its type number. An int64 is sent high word first, so -2 becomes
    // -1, -2. A dotted decimal is a count and its parts: "4.5" gives 2, 4, 5. An array gives the
    // item type, the count and the items, without the increment that route_vector writes. An empty
    // context is its type and the closing 0.
    const std::vector<Case> cases = {
        {"int", [] { return Element::allocate_int(7); }, ints({QV_IntegerType, 7})},
        {"int64", [] { return Element::allocate_int64(-2); }, ints({QV_Int64Type, -1, -2})},
        {"string", [] { return Element::allocate_string("abcde"); }, ints({QV_StringType}) + xstr("abcde")},
        {"null", [] { return Element::allocate_null(); }, ints({QV_NullType})},
        {"dotted", [] { return Element::allocate_dotted_decimal("4.5"); }, ints({QV_DottedDecimalType, 2, 4, 5})},
        {"array of ints",
         [] {
             Vector<int> v(0, 5);
             v.insert(1);
             v.insert(-1);
             return ArrayElement::from(v);
         },
         ints({QV_ArrayType, QV_IntegerType, 2, 1, -1})},
        {"empty context", [] { return new Context(); }, ints({QV_ContextType, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryWire w;
        Owned e(c.make());
        ASSERT_TRUE(e->route(*w.out));
        // The record has to be ended before body() looks at the buffer, since body() drops the
        // first 4 bytes as the record mark.
        w.out->endofrecord(TRUE);
        EXPECT_EQ(w.body(), c.bytes);
    }
}

TEST(ElementKinds, DecodingIntoAGivenElementNeedsItsType) {
    MemoryWire w;
    Owned seven(Element::allocate_int(7));
    Owned word(Element::allocate_string("word"));
    ASSERT_TRUE(seven->route(*w.out));
    ASSERT_TRUE(word->route(*w.out));
    QvStream& in = w.reader();

    // The target starts at 1, so the 7 can only have come from the stream. It lives on the stack,
    // so route_decode must fill it in place and must not replace the pointer.
    IntegerElement target(1);
    Element* into = &target;
    ASSERT_TRUE(Element::route_decode(in, into));
    EXPECT_EQ(into, &target);
    EXPECT_EQ(target.value, 7);

    // The stream names a string: an integer can't take it.
    ASSERT_FALSE(Element::route_decode(in, into));
    EXPECT_EQ(into, &target);
    EXPECT_EQ(target.value, 7);
}

TEST(ElementKinds, DottedDecimalTexts) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Each part must be a run of digits that fits an int. 3000000000 is refused because it is
    // above INT_MAX, 2147483647. Empty parts, signs, letters and a trailing space are refused too,
    // and a refused text yields a null pointer, not an element.
    const Case cases[] = {
        {"1", true},     {"1.2.3", true}, {"0.10.200", true}, {"", false},         {"1..2", false},
        {".1", false},   {"1.", false},   {"a.1", false},     {"1.-2", false},     {"3000000000", false},
        {"1.2 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Owned e(Element::allocate_dotted_decimal(c.text));
        EXPECT_EQ(e != nullptr, c.ok);
        if (e) {
            EXPECT_EQ(text(*e), c.text);
            Vector<int> parts(0, 5);
            ASSERT_TRUE(e->to_vector(parts));
            EXPECT_GE(parts.size(), 1);
        }
    }
}

TEST(ElementKinds, ArraysConvertOnlyToTheirOwnVectorType) {
    Vector<unsigned int> words(0, 5);
    words.insert(0xFFFFFFFFu);
    words.insert(3u);
    Owned a(ArrayElement::from(words));

    // The target takes the items but keeps its own growth step: the increment stays 7 although the
    // source was built with 5. Its storage is cut to the count, 2.
    Vector<unsigned int> back(0, 7);
    ASSERT_TRUE(a->to_vector(back));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[0], 0xFFFFFFFFu);
    EXPECT_EQ(back.capacity(), 2);
    EXPECT_EQ(back.getIncrement(), 7);

    // The wrong vector type has to be refused before the target is cleared, which is why it
    // already holds an item.
    Vector<String> wrong(0, 5);
    wrong.insert("kept");
    EXPECT_FALSE(a->to_vector(wrong));
    ASSERT_EQ(wrong.size(), 1);
    EXPECT_STREQ(wrong[0].c_str(), "kept");

    Owned plain(Element::allocate_int(1));
    EXPECT_FALSE(plain->to_vector(back));
    EXPECT_EQ(back.size(), 2);
}

TEST(ElementKinds, ArraysOfElementsHoldOneReferencePerObject) {
    Context* c = new Context();
    // The test's own reference keeps the object alive after the arrays are gone, so that its count
    // can still be read. The count goes 1 here, 2 after the append, and back to 1 when the array
    // is destroyed.
    c->get_ref("test");
    {
        ArrayElement a(QV_ArrayType);
        ASSERT_TRUE(a.append(c));
        ASSERT_TRUE(a.append(Element::allocate_int(1)));
        EXPECT_EQ(c->display_ref(), 2);
        ArrayElement ints(QV_IntegerType);
        // An array of ints refuses an element and must not take a reference either. If it did, the
        // count after the block could be wrong.
        EXPECT_FALSE(ints.append(c));
    }
    EXPECT_EQ(c->display_ref(), 1);
    c->rel_ref("test");
}

TEST(ElementKinds, DiscardDestroysOnlyWhatNobodyHolds) {
    Context* held = new Context();
    held->get_ref("test");
    // With the count at 1, discard() neither destroys the object nor gives back a reference. The
    // holder still has to call rel_ref itself.
    Element::discard(held);
    EXPECT_EQ(held->display_ref(), 1);
    held->rel_ref("test");

    Element::discard(new Context());            // count 0: destroyed
    Element::discard(Element::allocate_int(3));  // plain: destroyed
    Element::discard(nullptr);
}

TEST(ElementKinds, StreamObjectRouting) {
    MemoryWire w;
    Element* none = nullptr;
    Owned nine(Element::allocate_int(9));
    ASSERT_TRUE(w.out->route(none));  // a null pointer goes as a null element
    ASSERT_TRUE(w.out->route(static_cast<Element* const&>(nine.get())));
    w.out->endofrecord(TRUE);
    EXPECT_EQ(w.body(), ints({QV_NullType, QV_IntegerType, 9}));

    QvStream& in = w.reader();
    // Unlike Element::route_decode, the stream's route makes no object for a null pointer when
    // decoding. As the call reads nothing, the null element is still next in the record for the
    // call that follows.
    EXPECT_FALSE(in.route(none));  // nothing to decode into; nothing read
    // The receiving objects must match the record in kind and order: first a null element for the
    // null pointer that was sent, then an integer for the 9.
    NullElement empty;
    Element* first = &empty;
    ASSERT_TRUE(in.route(static_cast<Element* const&>(first)));
    IntegerElement target;
    Element* into = &target;
    ASSERT_TRUE(in.route(static_cast<Element* const&>(into)));
    EXPECT_EQ(target.value, 9);
}

}  // namespace
