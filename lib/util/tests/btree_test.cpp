/*
 * Checks an ordered tree reached through a path object, where a path vector held by the caller
 * remembers a position between calls. A locate fills the vector, and insert, delete and next then
 * act at the place it names, so a successful edit follows a locate. The fixture owns the integers
 * while the tree holds pointers to them. Walks are compared with plain vectors or with a std::set
 * that received the same edits.
 */
#include "util/BT_Path.h"
#include "util/BTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// Elements are ints, keys are ints too.
int intCompare(void* element, void* key) {
    // Compares instead of subtracting, so extreme ints cannot overflow. A negative result means
    // that the element sorts before the key.
    int e = *static_cast<int*>(element);
    int k = *static_cast<int*>(key);
    return e < k ? -1 : (e > k ? 1 : 0);
}

// Orders by tens only, so any key in the same ten matches.
int tensCompare(void* element, void* key) {
    // 25 / 10 and 29 / 10 are both 2, so key 29 matches element 25. Ordering by tens never
    // contradicts the full order, which is why this comparison can search a tree built with
    // intCompare.
    int e = *static_cast<int*>(element) / 10;
    int k = *static_cast<int*>(key) / 10;
    return e < k ? -1 : (e > k ? 1 : 0);
}

typedef SimpleVector<BT_Path::PList> PathVector;

class BTreeTest : public ::testing::Test {
protected:
    BTree tree{intCompare};
    // Built from tree, so tree must stay declared before it: members are initialised in
    // declaration order.
    BT_Path path{tree};
    // Each int has its own allocation, so the addresses held by the tree stay valid when this
    // vector grows. A removed element stays here until the fixture goes.
    std::vector<std::unique_ptr<int>> store;

    int* make(int v) {
        store.push_back(std::make_unique<int>(v));
        return store.back().get();
    }

    // Inserts unless present, as the daemons do: locate first, then insert.
    bool add(int v) {
        PathVector p(0, 5);
        // A failed locate leaves p at the gap where v belongs, and insert_element needs just that
        // gap. With nullptr the search uses the tree's own comparison.
        if (path.locate_value(p, &v, nullptr) != nullptr) return false;
        return path.insert_element(p, make(v)) == 1;
    }

    bool remove(int v) {
        PathVector p(0, 5);
        if (path.locate_value(p, &v, nullptr) == nullptr) return false;
        return path.delete_element(p) != nullptr;
    }

    // Walks with a path vector of its own. Null marks the end, so a null element could not be told
    // from it.
    std::vector<int> walk() {
        std::vector<int> out;
        PathVector p(0, 5);
        for (void* e = path.locate_first(p); e != nullptr; e = path.locate_next(p)) out.push_back(*static_cast<int*>(e));
        return out;
    }
};

// Locates, steps and deletes all answer null here, yet the failed locate_value still leaves p fit
// for the first insert.
TEST_F(BTreeTest, EmptyTree) {
    PathVector p(0, 5);
    int key = 3;
    EXPECT_EQ(path.locate_first(p), nullptr);
    EXPECT_EQ(path.locate_next(p), nullptr);
    EXPECT_EQ(path.locate_last(p), nullptr);
    EXPECT_EQ(path.delete_element(p), nullptr);
    EXPECT_EQ(path.locate_value(p, &key, nullptr), nullptr);
    EXPECT_EQ(tree.count(), 0);
    EXPECT_EQ(path.insert_element(p, make(3)), 1);
    EXPECT_EQ(walk(), (std::vector<int>{3}));
}

// Even values leave a gap at each odd key, so a failed lookup has a known follower.
TEST_F(BTreeTest, LocateInsertAndWalkInOrder) {
    std::vector<int> values;
    for (int i = 0; i < 2000; ++i) values.push_back(i * 2);
    std::shuffle(values.begin(), values.end(), std::mt19937(7));
    for (int v : values) ASSERT_TRUE(add(v));
    EXPECT_FALSE(add(values[5]));
    EXPECT_EQ(tree.count(), 2000);

    std::vector<int> expected;
    for (int i = 0; i < 2000; ++i) expected.push_back(i * 2);
    EXPECT_EQ(walk(), expected);

    struct Case {
        int key;
        bool found;
    };
    const Case cases[] = {{0, true}, {1, false}, {3998, true}, {3999, false}, {-1, false}, {1234, true}, {1235, false}};
    for (const Case& c : cases) {
        PathVector p(0, 5);
        int key = c.key;
        void* e = path.locate_value(p, &key, nullptr);
        EXPECT_EQ(e != nullptr, c.found) << c.key;
        if (e) {
            EXPECT_EQ(*static_cast<int*>(e), c.key);
        }
        // Either way the path is where the key belongs: the walk goes on from there.
        void* after = path.locate_next(p);
        // Found key 1234 is followed by 1236; absent key 1235 lies in the gap before 1236, so the
        // step gives 1236 as well. Keys 3998 and 3999 have no follower, and -1 lands before the
        // first element, 0.
        int expectNext = c.found ? c.key + 2 : c.key + 1;
        if (expectNext > 3998) {
            EXPECT_EQ(after, nullptr) << c.key;
        } else {
            ASSERT_NE(after, nullptr) << c.key;
            EXPECT_EQ(*static_cast<int*>(after), c.key < 0 ? 0 : expectNext) << c.key;
        }
    }

    PathVector last(0, 5);
    EXPECT_EQ(*static_cast<int*>(path.locate_last(last)), 3998);
    EXPECT_EQ(path.locate_next(last), nullptr);
}

TEST_F(BTreeTest, DeleteDuringAWalkContinuesWithTheFollower) {
    for (int i = 0; i < 500; ++i) add(i);
    PathVector p(0, 5);
    std::vector<int> seen;
    for (void* e = path.locate_first(p); e != nullptr; e = path.locate_next(p)) {
        int v = *static_cast<int*>(e);
        seen.push_back(v);
        // The delete must leave p where the next step gives the follower, or the walk would skip
        // or repeat elements. Multiples of 3 stay, 167 of the 500.
        if (v % 3 != 0) {
            ASSERT_EQ(path.delete_element(p), e);
        }
    }
    EXPECT_EQ(seen.size(), 500u);
    std::vector<int> expected;
    for (int i = 0; i < 500; i += 3) expected.push_back(i);
    EXPECT_EQ(walk(), expected);
    EXPECT_EQ(tree.count(), static_cast<int64_t>(expected.size()));
    // Deleting twice at the same place removes nothing more.
    int key = 3;
    // 3 survived the walk, so the first delete succeeds; the second finds p in the gap that is
    // left and answers null.
    path.locate_value(p, &key, nullptr);
    EXPECT_NE(path.delete_element(p), nullptr);
    EXPECT_EQ(path.delete_element(p), nullptr);
}

TEST_F(BTreeTest, EmptiedFromTheBack) {
    for (int i = 0; i < 300; ++i) add(i);
    PathVector p(0, 5);
    int expected = 299;
    // The position is located afresh each round, so the values count down from 299 to 0 and leave
    // expected at -1.
    while (void* e = path.locate_last(p)) {
        ASSERT_EQ(*static_cast<int*>(e), expected--);
        ASSERT_EQ(path.delete_element(p), e);
    }
    EXPECT_EQ(expected, -1);
    EXPECT_EQ(tree.count(), 0);
    EXPECT_EQ(path.locate_first(path._current_level), nullptr);
    EXPECT_TRUE(add(5));
}

// The set is the reference: about a third of the rounds erase and the others insert, and both
// sides must report the same success. With 3001 possible values in 20000 rounds, duplicates and
// misses come up often.
TEST_F(BTreeTest, MatchesAnOrderedSetUnderRandomEdits) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 3000);
    std::set<int> model;
    for (int round = 0; round < 20000; ++round) {
        int v = pick(rng);
        if (rng() % 3 == 0) {
            ASSERT_EQ(remove(v), model.erase(v) == 1) << v;
        } else {
            ASSERT_EQ(add(v), model.insert(v).second) << v;
        }
    }
    EXPECT_EQ(walk(), std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(tree.count(), static_cast<int64_t>(model.size()));
}

TEST_F(BTreeTest, InsertOnlyWhereALocateLeftAGap) {
    for (int v : {10, 20, 30}) add(v);
    PathVector p(0, 5);
    int key = 20;
    ASSERT_NE(path.locate_value(p, &key, nullptr), nullptr);
    EXPECT_EQ(path.insert_element(p, make(20)), 0);  // stands on an element
    PathVector fresh(0, 5);
    // fresh has been through no locate, so it names no gap to insert into.
    EXPECT_EQ(path.insert_element(fresh, make(5)), 0);

    // A position taken before another path changed the tree is refused.
    key = 25;
    EXPECT_EQ(path.locate_value(p, &key, nullptr), nullptr);
    // p marks the gap between 20 and 30 when this edit goes through another vector. After it p is
    // stale, so the insert returns 0 and the step gives null instead of acting at an old place.
    ASSERT_TRUE(add(15));
    EXPECT_EQ(path.insert_element(p, make(25)), 0);
    EXPECT_EQ(path.locate_next(p), nullptr);
    EXPECT_EQ(walk(), (std::vector<int>{10, 15, 20, 30}));
}

TEST_F(BTreeTest, LocateValueWithItsOwnComparison) {
    for (int v : {11, 25, 27, 42}) add(v);
    PathVector p(0, 5);
    int key = 29;
    void* e = path.locate_value(p, &key, tensCompare);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*static_cast<int*>(e), 25);  // the first of its ten
    key = 30;
    // No element lies in the thirties, so the locate fails with p in the gap after 27, and the
    // step from there gives 42.
    EXPECT_EQ(path.locate_value(p, &key, tensCompare), nullptr);
    EXPECT_EQ(*static_cast<int*>(path.locate_next(p)), 42);
}

TEST_F(BTreeTest, PathVectorThatCannotHoldAPosition) {
    add(1);
    PathVector tiny(1, 0);
    EXPECT_EQ(path.locate_first(tiny), nullptr);
    EXPECT_EQ(path.locate_next(tiny), nullptr);
    EXPECT_EQ(path.delete_element(tiny), nullptr);
    EXPECT_EQ(tree.count(), 1);
}

}  // namespace
