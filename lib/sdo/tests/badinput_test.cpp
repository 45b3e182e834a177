// What a peer may send that the decoders must refuse: each record fails,
// leaks nothing (ASan), and leaves a given object usable.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "element_streams.h"
#include "sample_objects.h"

using namespace sdotest;

namespace {

// n Leaf objects, each the child of the one before.
std::string nestedLeaves(int n) {
    // The objects are opened first and closed after the innermost one, as each closing 0 belongs
    // to an object around it. For n = 1 the ints are QV_NodeType, L_CHILD, QV_NodeType, 0, 0. That
    // makes n + 1 objects, so an argument of MaxDecodeDepth - 1 reaches the limit exactly.
    std::string s;
    for (int i = 0; i < n; ++i)
        s += ints({QV_NodeType, L_CHILD});
    s += ints({QV_NodeType, 0});
    for (int i = 0; i < n; ++i)
        s += ints({0});
    return s;
}

// n arrays of elements, each the only item of the one before.
std::string nestedArrays(int n) {
    // Counts are 1 throughout, so the limit on counts plays no part and the depth alone must cause
    // the refusal.
    std::string s;
    for (int i = 0; i < n; ++i)
        s += ints({QV_ArrayType, QV_ArrayType, 1});
    return s + ints({QV_IntegerType, 1});
}

// Supplies the type code and the closing 0, so that a case built with it fails because of its
// entry and not because the object is cut off.
std::string sample(const std::string& entries) { return ints({QV_JobType}) + entries + ints({0}); }

struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    // Adjusts the stream before decoding; null leaves it as it is.
    std::function<void(QvStream&)> setup;
};

// Shared by two tests. The first decodes each record into a new element, the second takes those
// that start with QV_JobType and decodes them into an existing object.
std::vector<Case> cases() {
    // Limits are tried on both sides where that is possible: with a maximum of 16, a string of 16
    // characters passes and one of 17 fails. A length of -1 is read as 2^32-1. The int64 sent as
    // 1, 0 has its high half first and is 4294967296, one more than 32 bits can hold. The good
    // object at the end guards against a decoder that simply refuses everything.
    return {
        {"empty record", "", false, nullptr},
        {"type code only", ints({QV_IntegerType}), false, nullptr},
        {"half a hyper", ints({QV_Int64Type, 1}), false, nullptr},
        {"unknown type code", ints({9999, 1}), false, nullptr},
        {"negative type code", ints({-5}), false, nullptr},
        {"type with no class installed", ints({QV_CredentialType, 0}), false, nullptr},
        {"type code zero", ints({0}), false, nullptr},
        {"string longer than the record", ints({QV_StringType, 1000}) + "abc", false, nullptr},
        {"string of length 2^32-1", ints({QV_StringType, -1}), false, nullptr},
        {"string over the stream's limit", ints({QV_StringType}) + xstr("seventeen chars!!"), false,
         [](QvStream& s) { s.setMaxDecodeLength(16); }},
        {"string at the stream's limit", ints({QV_StringType}) + xstr("sixteen chars!!!"), true,
         [](QvStream& s) { s.setMaxDecodeLength(16); }},
        {"negative array count", ints({QV_ArrayType, QV_IntegerType, -1}), false, nullptr},
        {"array count beyond the record", ints({QV_ArrayType, QV_StringType, INT_MAX, 0}), false, nullptr},
        {"array count beyond the limit", ints({QV_ArrayType, QV_IntegerType, Element::MaxDecodeCount + 1}), false,
         nullptr},
        {"array of an unknown item type", ints({QV_ArrayType, 4242, 0}), false, nullptr},
        {"array item cut short", ints({QV_ArrayType, QV_ArrayType, 2, QV_IntegerType, 1, QV_StringType}), false,
         nullptr},
        {"dotted decimal with a negative count", ints({QV_DottedDecimalType, -3}), false, nullptr},
        {"object cut after a number", ints({QV_JobType, S_NUMBER}), false, nullptr},
        {"object without its closing 0", ints({QV_JobType, S_NUMBER, QV_IntegerType, 5}), false, nullptr},
        {"string for an int attribute", sample(ints({S_NUMBER, QV_StringType}) + xstr("5")), false, nullptr},
        {"int64 too wide for an int attribute", sample(ints({S_NUMBER, QV_Int64Type, 1, 0})), false, nullptr},
        {"strings for an int vector", sample(ints({S_IDS, QV_ArrayType, QV_StringType, 1}) + xstr("1")), false,
         nullptr},
        {"an object of the wrong class", sample(ints({S_LEAF, QV_JobType, 0})), false, nullptr},
        {"a plain value for an object", sample(ints({S_LEAF, QV_IntegerType, 3})), false, nullptr},
        {"wrong class for an embedded object", sample(ints({S_INNER, QV_StepType, 0})), false, nullptr},
        {"bad value inside a nested object",
         sample(ints({S_LEAF, QV_NodeType, L_LABEL, QV_IntegerType, 1, 0})), false, nullptr},
        {"negative vector count inside", sample(ints({S_IDS, QV_ArrayType, QV_IntegerType, -7})), false, nullptr},
        {"objects nested to the limit", nestedLeaves(Element::MaxDecodeDepth - 1), true, nullptr},
        {"objects nested past the limit", nestedLeaves(Element::MaxDecodeDepth + 5), false, nullptr},
        {"arrays nested past the limit", nestedArrays(Element::MaxDecodeDepth + 5), false, nullptr},
        {"a good object", sample(ints({S_NUMBER, QV_IntegerType, 5})), true, nullptr},
    };
}

TEST(BadInput, DecodingANewElementFailsCleanly) {
    SampleTypes types;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        RawRecord r(c.bytes);
        // Calling an empty std::function would throw, and most cases have none.
        if (c.setup)
            c.setup(r.stream());
        // Null asks route_decode for a new element, which the caller then owns. After a failure it
        // must still be null, so there is nothing to discard.
        Element* e = nullptr;
        int ok = Element::route_decode(r.stream(), e);
        EXPECT_EQ(ok != 0, c.ok);
        if (ok)
            Element::discard(e);
        else
            EXPECT_EQ(e, nullptr);
    }
}

TEST(BadInput, AnObjectDecodedIntoStaysUsable) {
    SampleTypes types;
    for (const Case& c : cases()) {
        // The target is a Sample, so records that start with another type code don't apply. One
        // int takes four bytes, and shorter records are skipped as well.
        if (c.bytes.size() < 4 || c.bytes.compare(0, 4, ints({QV_JobType})) != 0)
            continue;
        SCOPED_TRACE(c.name);
        Sample target;
        // The target isn't empty, so a failing record meets a vector and a leaf that already hold
        // something.
        target.ids.insert(1);
        target.leaf.reset(new Leaf());
        RawRecord r(c.bytes);
        // A pointer that isn't null means decoding into that object. The target is on the stack,
        // so the pointer must come back unchanged and must not be discarded.
        Element* into = &target;
        EXPECT_EQ(Element::route_decode(r.stream(), into) != 0, c.ok);
        EXPECT_EQ(into, &target);
        EXPECT_GE(target.ids.size(), 0);
        EXPECT_GE(target.names.size(), 0);
        // A fatal check, because the next line goes through the pointer. The leaf has to be there
        // even after a record whose leaf entry was refused.
        ASSERT_TRUE(target.leaf);
        EXPECT_GE(target.leaf->display_ref(), 1);
        // Still encodes and decodes as a whole.
        MemoryWire w;
        // Encoding walks the whole object, so a member left half changed would show here or in the
        // decode that follows.
        ASSERT_TRUE(target.route(*w.out));
        Element* copy = nullptr;
        ASSERT_TRUE(Element::route_decode(w.reader(), copy));
        Element::discard(copy);
    }
}

TEST(BadInput, AFailedDecodeLeavesTheStreamUsableForTheNextRecord) {
    SampleTypes types;
    Sample good;
    good.number = 3;
    MemoryWire w;
    int bogus = 4242;
    ASSERT_TRUE(w.out->route(bogus));
    // Ends the first record after the bogus code, which puts the good object into a record of its
    // own.
    ASSERT_TRUE(w.out->endofrecord(TRUE));
    ASSERT_TRUE(good.route(*w.out));
    QvStream& in = w.reader();
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(in, e));
    // The failed decode may stop anywhere in its record. Skipping to the next one is the caller's
    // task and has to happen before the stream is used again.
    ASSERT_TRUE(in.skiprecord());
    ASSERT_TRUE(Element::route_decode(in, e));
    EXPECT_EQ(static_cast<Sample*>(e)->number, 3);
    Element::discard(e);
}

}  // namespace
