// Vectors on the wire: count, increment, items; bounded, mended decoding.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "element_streams.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "sdo/VectorRoute.h"

using sdotest::ints;
using sdotest::MemoryWire;
using sdotest::RawRecord;
using sdotest::xstr;

namespace {

// A failed ASSERT leaves only this helper, and the calling test runs on with the vector as it then
// stands.
template <class T>
void roundTrip(Vector<T>& sent, Vector<T>& got) {
    MemoryWire w;
    ASSERT_TRUE(route_vector(*w.out, sent));
    // reader() ends the record and opens the decoding stream, so everything to be sent must be
    // routed before this call.
    ASSERT_TRUE(route_vector(w.reader(), got));
}

TEST(VectorRoute, AnEmptyVectorIsTwoInts) {
    Vector<int> v(0, 5);
    MemoryWire w;
    ASSERT_TRUE(route_vector(*w.out, v));
    w.out->endofrecord(TRUE);
    EXPECT_EQ(w.body(), ints({0, 5}));
    EXPECT_EQ(w.body().size(), 8u);
}

// A Vector held as a GenericVector (inside a data object, nested in another
// vector) must route itself, not fall back to the base that moves nothing.
TEST(VectorRoute, AVectorRoutesThroughItsBase) {
    Vector<int> sent(0, 5), got(0, 5);
    sent.insert(7);
    MemoryWire w;
    // The reference hides the element type, so only a virtual call can reach the code that knows
    // how to write an int. The expected bytes are count 1, increment 5 and the item 7.
    GenericVector& base = sent;
    ASSERT_TRUE(w.out->route(base));
    w.out->endofrecord(TRUE);
    EXPECT_EQ(w.body(), ints({1, 5, 7}));
    GenericVector& into = got;
    ASSERT_TRUE(w.reader().route(into));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], 7);
}

TEST(VectorRoute, EveryInstanceRoundTrips) {
    {
        // The receiver starts with capacity 10, increment 5 and, below, an old item. After
        // decoding it must have the sender's increment of 3 and none of its own content.
        Vector<int> sent(0, 3), got(10, 5);
        for (int i : {1, -1, INT_MAX, INT_MIN})
            sent.insert(i);
        got.insert(99);
        roundTrip(sent, got);
        ASSERT_EQ(got.size(), 4);
        EXPECT_EQ(got[2], INT_MAX);
        EXPECT_EQ(got.capacity(), 4);  // storage replaced, sized to the count
        EXPECT_EQ(got.getIncrement(), 3);
    }
    {
        Vector<unsigned int> sent(0, 5), got(0, 5);
        sent.insert(0xFFFFFFFFu);
        roundTrip(sent, got);
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0], 0xFFFFFFFFu);
    }
    {
        Vector<int64_t> sent(0, 5), got(0, 5);
        sent.insert(INT64_MIN);
        roundTrip(sent, got);
        EXPECT_EQ(got[0], INT64_MIN);
    }
    {
        Vector<double> sent(0, 5), got(0, 5);
        sent.insert(-1.5);
        sent.insert(1e300);
        roundTrip(sent, got);
        EXPECT_EQ(got[1], 1e300);
    }
    {
        Vector<String> sent(0, 5), got(0, 5);
        // An empty string is just a length word of 0. Placing it first shows that the string after
        // it is still found at the right offset.
        sent.insert("");
        sent.insert("twenty-four characters..");
        roundTrip(sent, got);
        ASSERT_EQ(got.size(), 2);
        EXPECT_STREQ(got[1].c_str(), "twenty-four characters..");
    }
    {
        Vector<Vector<String>> sent(0, 5), got(0, 5);
        // Indexing past the end grows the vector: on an empty one, [1] gives a size of 2 with an
        // empty vector at [0]. Both are sent, so the receiver must also have two.
        sent[1].insert("inner");
        roundTrip(sent, got);
        ASSERT_EQ(got.size(), 2);
        EXPECT_EQ(got[0].size(), 0);
        ASSERT_EQ(got[1].size(), 1);
        EXPECT_STREQ(got[1][0].c_str(), "inner");
    }
    {
        // The element is on the stack and the vector stores only its address, so neither the
        // vector nor the encoding may destroy it. The decoded elements are different: they were
        // allocated for the receiver, and the loop at the end discards them.
        IntegerElement seven(7);
        Vector<Element*> sent(0, 5), got(0, 5);
        sent.insert(&seven);
        sent.insert(nullptr);
        roundTrip(sent, got);
        ASSERT_EQ(got.size(), 2);
        int n = 0;
        ASSERT_TRUE(got[0]->to_int(n));
        EXPECT_EQ(n, 7);
        EXPECT_EQ(got[1]->type(), QV_NullType);  // a null pointer went as a null element
        for (int i = 0; i < got.size(); ++i)
            Element::discard(got[i]);
    }
}

// Decoding by hand-written records: what is read, and what a bad record
// leaves behind (always an empty vector with no negative count).
TEST(VectorRoute, DecodingIsBoundedAndMended) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        int size;
        int increment;
    };
    // Bytes are count, increment, items. An increment below 1 becomes 1 so that the vector can
    // still grow. In the failing rows the vector keeps its own increment of 9, even in "items cut
    // short", where a 5 was read first: the stream's increment is taken over only on success.
    const std::vector<Case> cases = {
        {"two items", ints({2, 4, 10, 20}), true, 2, 4},
        {"increment 0 is mended", ints({1, 0, 10}), true, 1, 1},
        {"negative increment is mended", ints({1, -8, 10}), true, 1, 1},
        {"count 0 frees the storage", ints({0, 5}), true, 0, 5},
        {"negative count", ints({-1, 5}), false, 0, 9},
        {"count beyond the limit", ints({Element::MaxDecodeCount + 1, 5, 1}), false, 0, 9},
        {"count beyond the record", ints({INT_MAX, 5, 1, 2}), false, 0, 9},
        {"items cut short", ints({3, 5, 1, 2}), false, 0, 9},
        {"no increment", ints({3}), false, 0, 9},
        {"nothing", "", false, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawRecord r(c.bytes);
        // Starts with three items, so a size of 0 after a failure means the old content was really
        // dropped.
        Vector<int> v(0, 9);
        v.insert(1);
        v.insert(2);
        v.insert(3);
        EXPECT_EQ(route_vector(r.stream(), v) != 0, c.ok);
        EXPECT_EQ(v.size(), c.size);
        // The storage matches the count exactly. After a failure both are 0, so nothing stays
        // allocated behind an empty vector.
        EXPECT_EQ(v.capacity(), c.size);
        EXPECT_EQ(v.getIncrement(), c.increment);
    }
}

TEST(VectorRoute, FailedDecodesLeaveNothingBehind) {
    // Elements and strings made before the failure are given back (ASan
    // checks that), and the vectors are empty.
    {
        // Claims three elements. The string and the integer decode, then 999999 is no known type,
        // so the two already made must be discarded.
        RawRecord r(ints({3, 5, QV_StringType}) + xstr("kept?") + ints({QV_IntegerType, 1, 999999}));
        Vector<Element*> v(0, 5);
        EXPECT_FALSE(route_vector(r.stream(), v));
        EXPECT_EQ(v.size(), 0);
    }
    {
        // The first string is complete; the second claims 1000 characters but only two bytes
        // follow. The old item must be gone too, not only the new ones.
        RawRecord r(ints({2, 5}) + xstr("one") + ints({1000}) + "xy");
        Vector<String> v(0, 5);
        v.insert("old");
        EXPECT_FALSE(route_vector(r.stream(), v));
        EXPECT_EQ(v.size(), 0);
    }
    {
        // The failure is one level down. The first inner vector holds "a"; the second announces
        // one string of length 7 and the record ends there. The outer vector must drop the
        // finished inner one as well.
        RawRecord r(ints({2, 5, 1, 5}) + xstr("a") + ints({1, 5, 7}));
        Vector<Vector<String>> v(0, 5);
        EXPECT_FALSE(route_vector(r.stream(), v));
        EXPECT_EQ(v.size(), 0);
    }
}

}  // namespace
