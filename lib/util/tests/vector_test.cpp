/*
 * Tests SimpleVector, an array whose non-const operator[] raises the element count and, if
 * allowed, the capacity. The increment given at construction decides whether it may grow: the
 * positive ones used here allow it, while zero or less makes the capacity fixed. Capacity and
 * count are checked separately, because slots can exist without being counted. Later tests cover
 * insertion, search with comparators, removal, and the transfer or copying of contents.
 */
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/Vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

template <class T>
std::vector<T> contents(const SimpleVector<T>& v) {
    std::vector<T> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// Builds a vector that is full and cannot grow: capacity equals the number of values and the
// increment is 0. The assignments through operator[] are what raise the count from 0.
SimpleVector<int> fixedFull(std::vector<int> values) {
    SimpleVector<int> v(static_cast<int>(values.size()), 0);
    for (size_t i = 0; i < values.size(); ++i) v[static_cast<int>(i)] = values[i];
    return v;
}

TEST(SimpleVector, IndexingGrowsByDoublingOrJumpsToFarIndex) {
    struct Step {
        int index;
        int capacity;
        int count;
    };
    // Capacity doubles when that is enough (1, 2, 4) and otherwise goes straight to index + 1:
    // index 10 does not fit in 8, so it becomes 11, and index 11 then doubles it to 22. The
    // increment of 5 is not a step size. Going back to index 5 leaves the count at 12.
    const Step steps[] = {{0, 1, 1}, {1, 2, 2}, {2, 4, 3}, {3, 4, 4}, {10, 11, 11}, {11, 22, 12}, {5, 22, 12}};
    SimpleVector<int> v(0, 5);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    for (const Step& s : steps) {
        v[s.index] = s.index * 7;
        EXPECT_EQ(v.capacity(), s.capacity) << "index " << s.index;
        EXPECT_EQ(v.size(), s.count) << "index " << s.index;
    }
    // Slots 4 and 6 to 9 were counted by the jump to index 10 without being assigned, so they are
    // not read here.
    for (int i : {0, 1, 2, 3, 10, 11}) EXPECT_EQ(v[i], i * 7);
}

TEST(SimpleVector, GrowthKeepsClassElements) {
    SimpleVector<std::string> v(0, 5);
    for (int i = 0; i < 40; ++i) v[i] = std::string(static_cast<size_t>(i), 'x');
    ASSERT_EQ(v.size(), 40);
    EXPECT_EQ(v.capacity(), 64);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(v[i], std::string(static_cast<size_t>(i), 'x'));
}

TEST(SimpleVector, NegativeIndexYieldsFirstSlotWithoutCounting) {
    SimpleVector<int> v(0, 5);
    v[0] = 1;
    v[1] = 2;
    // Same address, not just same value: a write through a negative index lands in element 0, as
    // the 9 below shows.
    EXPECT_EQ(&v[-1], &v[0]);
    v[-5] = 9;
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(v.size(), 2);

    // No storage at all: whatever is handed back belongs to no vector.
    SimpleVector<int> empty(0, 5);
    empty[-1] = 4;
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.capacity(), 0);
    SimpleVector<int> fixedEmpty(0, 0);
    fixedEmpty[3] = 4;
    EXPECT_EQ(fixedEmpty.size(), 0);
    EXPECT_EQ(fixedEmpty.capacity(), 0);
}

TEST(SimpleVector, FixedCapacityNeverGrows) {
    SimpleVector<int> v = fixedFull({1, 2, 3});
    // An index past a fixed capacity yields the last slot, so writing to v[5] here would overwrite
    // element 2.
    EXPECT_EQ(&v[5], &v[2]);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.resize(5), -1);
    EXPECT_EQ(v.size(), 3);
    // Shrinking succeeds even on a fixed vector; it lowers the count and keeps the storage.
    EXPECT_EQ(v.resize(1), 1);
    EXPECT_EQ(v.size(), 1);
    EXPECT_EQ(v.capacity(), 3);
}

TEST(SimpleVector, Resize) {
    struct Case {
        int increment;
        int n;
        int result;
        int count;
        int capacity;
    };
    // Each starts from capacity 4, count 2.
    const Case cases[] = {
        {5, -1, -1, 2, 4}, {5, 0, 0, 0, 4}, {5, 3, 3, 3, 4}, {5, 4, 4, 4, 8},
        {5, 20, 20, 20, 21}, {0, 4, -1, 2, 4}, {-3, 9, -1, 2, 4}, {0, 3, 3, 3, 4},
    };
    // resize() returns the new count, or -1 with nothing changed. It wants capacity above n, not
    // equal to it: n = 4 with 4 slots doubles to 8, and n = 20 goes to 21. For the same reason a
    // fixed vector with 4 slots refuses 4 but accepts 3.
    for (const Case& c : cases) {
        SimpleVector<int> v(4, c.increment);
        v[0] = 10;
        v[1] = 11;
        EXPECT_EQ(v.resize(c.n), c.result) << "n " << c.n << " increment " << c.increment;
        EXPECT_EQ(v.size(), c.count) << "n " << c.n << " increment " << c.increment;
        EXPECT_EQ(v.capacity(), c.capacity) << "n " << c.n << " increment " << c.increment;
        // After resize(0) the elements must not be looked at, since indexing would itself raise
        // the count again.
        if (v.size() >= 2) {
            EXPECT_EQ(v[0], 10);
            EXPECT_EQ(v[1], 11);
        }
    }
}

TEST(SimpleVector, InsertReturnsTheIndexUsed) {
    SimpleVector<int> v(0, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v.insert(100 + i), i);
    EXPECT_EQ(contents(v), (std::vector<int>{100, 101, 102, 103, 104}));

    SimpleVector<int> three(0, 5);
    for (int x : {7, 8, 9}) three.insert(x);
    SimpleVector<int> target(0, 5);
    EXPECT_EQ(target.insert(three), 0);
    EXPECT_EQ(target.capacity(), 3);  // grown once, straight to the last index
    EXPECT_EQ(target.insert(three), 3);
    // The last index needed is 5, and doubling 3 to 6 just covers it.
    EXPECT_EQ(target.capacity(), 6);
    EXPECT_EQ(contents(target), (std::vector<int>{7, 8, 9, 7, 8, 9}));

    SimpleVector<int> none(0, 5);
    // Inserting nothing returns the index at which the elements would have started, here the
    // current count.
    EXPECT_EQ(target.insert(none), 6);
    EXPECT_EQ(target.size(), 6);
}

TEST(SimpleVector, InsertIntoItself) {
    SimpleVector<std::string> v(0, 5);
    v.insert("a");
    v.insert("b");
    // The source grows while it is being read. The number of elements to copy must be fixed
    // beforehand, or the loop would chase its own end, and the originals must survive the move to
    // larger storage.
    EXPECT_EQ(v.insert(v), 2);
    EXPECT_EQ(contents(v), (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(SimpleVector, InsertRefusesWhenFullAndFixed) {
    SimpleVector<int> v = fixedFull({1, 2, 3});
    EXPECT_EQ(v.insert(4), -1);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 2, 3}));

    SimpleVector<int> two(0, 5);
    two.insert(8);
    two.insert(9);
    // Leaves one free slot of three, too few for the two elements of the next insert but enough
    // for the single one after it.
    v.resize(2);
    EXPECT_EQ(v.insert(two), -1);  // all or nothing
    EXPECT_EQ(contents(v), (std::vector<int>{1, 2}));
    EXPECT_EQ(v.insert(5), 2);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 2, 5}));

    // Now two slots are free, so the same pair fits and starts at index 1.
    v.resize(1);
    EXPECT_EQ(v.insert(two), 1);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 8, 9}));
}

// Comparators return 0 for a match, like strcmp. Looking for 1: against 9 the difference is -8, a
// match; against 4 it is -3 with remainder -1, which the test against 0 turns into 1.
int sameParity(const int& a, const int& b) { return (a - b) % 2 == 0 ? 0 : 1; }

// Matches an element that starts with the value: the value comes first.
int prefixOf(const string& value, const string& element) { return strncmp(value.data(), element.data(), value.length()); }

// Has no operator==, so it can be found only through a comparator; a plain locate() compiles but
// reports -1.
struct Plain {
    int id;
};
int sameId(const Plain& a, const Plain& b) { return a.id - b.id; }

// find() answers 1 or 0 for present or absent, while locate() gives the index or -1. An index of 0
// is therefore a hit, but a find() result of 0 is a miss.
TEST(SimpleVector, FindAndLocate) {
    SimpleVector<string> names(0, 5);
    EXPECT_EQ(names.find("a"), 0);
    for (const char* n : {"alpha", "beta", "alpha", "gamma"}) names.insert(n);
    EXPECT_EQ(names.find("gamma"), 1);
    EXPECT_EQ(names.find("delta"), 0);

    struct Case {
        const char* value;
        int start;
        int index;
    };
    const Case cases[] = {{"alpha", 0, 0}, {"alpha", 1, 2}, {"alpha", 3, -1}, {"gamma", -4, 3},
                          {"gamma", 4, -1}, {"gamma", 100, -1}, {"delta", 0, -1}};
    // The search begins at start, so "alpha" from 1 finds the second copy at 2. A negative start
    // counts as 0, and one at or beyond the count finds nothing.
    for (const Case& c : cases) EXPECT_EQ(names.locate(c.value, c.start), c.index) << c.value << " from " << c.start;

    SimpleVector<int> numbers(0, 5);
    for (int x : {4, 6, 9, 10}) numbers.insert(x);
    EXPECT_EQ(numbers.locate(9), 2);
    EXPECT_EQ(numbers.locate(1, 0, sameParity), 2);
    EXPECT_EQ(numbers.locate(2, 1, sameParity), 1);
    EXPECT_EQ(numbers.find(3, sameParity), 1);
    EXPECT_EQ(numbers.find(3), 0);

    EXPECT_EQ(names.locate("gam", 0, prefixOf), 3);
    EXPECT_EQ(names.find("al", prefixOf), 1);

    SimpleVector<Plain> plain(0, 5);
    plain.insert(Plain{4});
    plain.insert(Plain{8});
    EXPECT_EQ(plain.locate(Plain{8}, 0, sameId), 1);
    EXPECT_EQ(plain.locate(Plain{8}), -1);  // no equality to fall back on
}

TEST(SimpleVector, Remove) {
    SimpleVector<std::string> v(0, 5);
    for (const char* s : {"a", "b", "c", "d"}) v.insert(s);
    // Later elements move down by one and keep their order. The result is 0 for success, not the
    // new count.
    EXPECT_EQ(v.remove(1), 0);
    EXPECT_EQ(contents(v), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(v.remove(2), 0);
    EXPECT_EQ(contents(v), (std::vector<std::string>{"a", "c"}));
    // 2 equals the count here, so it is already out of range although the slot exists.
    for (int bad : {-1, 2, 50}) EXPECT_EQ(v.remove(bad), -1);
    EXPECT_EQ(contents(v), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(v.insert("e"), 2);
}

// The framework's strings: the slot after the new last element keeps its
// old text; newsize gives a fixed, empty vector of n slots.
TEST(SimpleVector, StringRemoveAndNewsize) {
    SimpleVector<string> v(0, 5);
    for (const char* s : {"a", "b", "c"}) v.insert(s);
    EXPECT_EQ(v.remove(0), 0);
    ASSERT_EQ(v.size(), 2);
    EXPECT_STREQ(v[0].data(), "b");
    EXPECT_STREQ(v[1].data(), "c");
    // Reading slot 2 through the const reference leaves the count at 2; v[2] would raise it to 3.
    const SimpleVector<string>& read = v;
    EXPECT_STREQ(read[2].data(), "c");
    for (int bad : {-1, 2}) EXPECT_EQ(v.remove(bad), -1);
    SimpleVector<string> empty(0, 5);
    EXPECT_EQ(empty.remove(0), -1);

    // A refused size must leave the existing elements in place.
    for (int bad : {0, -3}) EXPECT_EQ(v.newsize(bad), -1);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.newsize(3), 0);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 3);
    EXPECT_EQ(v.getIncrement(), 0);
    EXPECT_STREQ(read[0].data(), "");
    EXPECT_EQ(v.insert("x"), 0);
    EXPECT_EQ(v.insert("y"), 1);
    EXPECT_EQ(v.insert("z"), 2);
    // newsize() set the increment to 0, so the fourth insert into three slots fails.
    EXPECT_EQ(v.insert("w"), -1);
}

TEST(SimpleVector, AssignMovesContents) {
    SimpleVector<std::string> source(0, 7);
    for (const char* s : {"x", "y", "z"}) source.insert(s);
    SimpleVector<std::string> destination(0, 5);
    destination.insert("old");
    // The contents go from the object to the argument, the reverse of what the name may suggest.
    // The destination also takes over capacity 4 and increment 7 and loses its old element.
    source.assign(&destination);
    EXPECT_EQ(contents(destination), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(destination.capacity(), 4);
    EXPECT_EQ(destination.getIncrement(), 7);
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.capacity(), 0);
    EXPECT_EQ(source.getIncrement(), 7);
    // The emptied source keeps its increment and can grow again from nothing.
    EXPECT_EQ(source.insert("again"), 0);

    // Moving a vector into itself must not empty it.
    source.assign(&source);
    EXPECT_EQ(contents(source), (std::vector<std::string>{"again"}));
}

TEST(SimpleVector, CopiesAreIndependent) {
    SimpleVector<std::string> a(0, 5);
    for (const char* s : {"p", "q"}) a.insert(s);
    SimpleVector<std::string> b(a);
    SimpleVector<std::string> c(0, 0);
    c = a;
    // Assignment copies the increment too, so c, created with a fixed capacity, can now grow.
    EXPECT_EQ(c.getIncrement(), 5);
    EXPECT_EQ(c.capacity(), a.capacity());
    a[0] = "changed";
    EXPECT_EQ(contents(b), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(contents(c), (std::vector<std::string>{"p", "q"}));
    SimpleVector<std::string>& alias = c;
    // Assigning a vector to itself must not release the elements before they are copied.
    c = alias;
    EXPECT_EQ(contents(c), (std::vector<std::string>{"p", "q"}));

    Vector<int> v(0, 5);
    v.insert(3);
    Vector<int> w(v);
    Vector<int> x;
    x = w;
    w[0] = 4;
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(x[0], 3);
    EXPECT_EQ(x.size(), 1);
}

TEST(SimpleVector, ClearKeepsIncrement) {
    SimpleVector<int> v(3, 9);
    v.insert(1);
    // Unlike resize(0), this gives up the storage as well, so growth starts over from capacity 1.
    // The increment must survive, or the vector would be fixed at no slots.
    v.clear();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    EXPECT_EQ(v.getIncrement(), 9);
    v[0] = 2;
    EXPECT_EQ(v.capacity(), 1);
}

TEST(SimpleVector, PointerVectorsDoNotOwn) {
    std::string a = "kept";
    {
        SimpleVector<std::string*> v(0, 5);
        v.insert(&a);
        v.clear();
        v.insert(&a);
    }
    // Neither clear() nor the destructor may delete what the pointers refer to; this string is a
    // local variable, not a heap object.
    EXPECT_EQ(a, "kept");
}

}  // namespace
