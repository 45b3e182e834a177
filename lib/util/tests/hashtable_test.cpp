/*
 * Checks a hash table through its public calls, from the hash of a string to growth, iteration and
 * erasure. insert returns 1 when it stored the value and 0 when it left an existing entry alone; a
 * third argument of 1 lets it replace. The expected numbers build on each other: the hash modulo
 * the bucket count picks the bucket, and the bucket count follows the number of entries.
 */
#include "util/Hashtable.h"
#include "util/KeyNameEquals.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

typedef Hashtable<string, int> IntTable;

string key(int i) { return string("key") + i; }

TEST(Hashtable, StringHash) {
    struct Case {
        string text;
        uint64_t hash;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 97},
        {"abc", 3014},  // (97 * 5 + 98) * 5 + 99
        {"\xff", 255},  // bytes count as unsigned
        {string("ab\0c", 4), 97 * 5 + 98},  // up to the NUL
    };
    for (const Case& c : cases) EXPECT_EQ(hashfunction<string>()(c.text), c.hash) << c.text.data();
}

TEST(Hashtable, NewTableUses47BucketsAndTheBucketOfTheHash) {
    IntTable t;
    EXPECT_EQ(t.bucket_count(), 47u);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_TRUE(t.begin() == t.end());
    t.insert("abc", 1, 0);
    // Fatal, since bucket() below needs an entry to stand on.
    ASSERT_FALSE(t.begin() == t.end());
    EXPECT_EQ(t.begin().bucket(), 6u);  // 3014 mod 47
}

// Hints of zero or less get the smallest size, 17. A hint equal to one of the table's sizes keeps
// it, as 47 does, while 48 moves on to 113.
TEST(Hashtable, SizeHintPicksTheFirstPrimeNotBelowIt) {
    const std::pair<int, uint64_t> cases[] = {{-5, 17}, {0, 17}, {17, 17}, {18, 47}, {19, 47}, {47, 47}, {48, 113}, {12282, 24499}};
    for (auto [hint, buckets] : cases) EXPECT_EQ(IntTable(hint, 0.75f).bucket_count(), buckets) << hint;
}

TEST(Hashtable, ReplaceRules) {
    IntTable t;
    EXPECT_EQ(t.insert("k", 1, 0), 1);
    EXPECT_EQ(t.insert("k", 2, 0), 0);
    EXPECT_EQ(*t.find("k"), 1);
    // Replacing returns 1 just as a new entry does, so the return value alone does not tell the
    // two apart; the size does, as it stays 1.
    EXPECT_EQ(t.insert("k", 3, 1), 1);
    EXPECT_EQ(*t.find("k"), 3);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find("absent"), nullptr);
}

TEST(Hashtable, GrowsBeforeThreeQuartersFull) {
    // Bucket count after n distinct insertions.
    const std::pair<int, uint64_t> marks[] = {{34, 47}, {35, 113}, {83, 113}, {84, 383}, {286, 383}, {287, 743}};
    IntTable t;
    int inserted = 0;
    for (auto [n, buckets] : marks) {
        for (; inserted < n; ++inserted) {
            ASSERT_EQ(t.insert(key(inserted), inserted, 0), 1);
        }
        EXPECT_EQ(t.bucket_count(), buckets) << n << " entries";
    }
    // Growth moves entries to other buckets, so the keys inserted before it must still be found.
    for (int i = 0; i < inserted; ++i) {
        const int* v = t.find(key(i));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i);
    }
}

// With 34 entries the next insert call grows the table, even though key(0) is already present. The
// call returns 0 and keeps the old value, so a refused insert can still change the bucket count.
TEST(Hashtable, GrowthCheckComesBeforeTheKeyIsLookedAt) {
    IntTable t;
    for (int i = 0; i < 34; ++i) t.insert(key(i), i, 0);
    ASSERT_EQ(t.bucket_count(), 47u);
    EXPECT_EQ(t.insert(key(0), 99, 0), 0);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(*t.find(key(0)), 0);
}

// Counts every value made from another one (copy or move), as an association
// that takes references on copy would feel it.
struct Counted {
    // One counter for all instances, so the test sets it to zero before it measures.
    static int made;
    int v = 0;
    Counted() = default;
    explicit Counted(int v) : v(v) {}
    Counted(const Counted& o) : v(o.v) { ++made; }
    Counted(Counted&& o) : v(o.v) { ++made; }
    // Leaves the counter alone, which lets the test tell a replacement by assignment from a newly
    // made value.
    Counted& operator=(const Counted& o) = default;
};
int Counted::made = 0;

TEST(Hashtable, EntriesAreCopiedOnceAndGrowthMovesNodesNotValues) {
    Hashtable<string, Counted> t;
    Counted::made = 0;
    // The temporary is built from an int and does not count; the single count is the value made
    // from it inside the table.
    t.insert("first", Counted(1), 0);
    EXPECT_EQ(Counted::made, 1);
    Counted* before = t.find("first");
    for (int i = 0; i < 400; ++i) t.insert(key(i), Counted(i), 0);
    ASSERT_GT(t.bucket_count(), 383u);
    // One for the first entry and 400 for the loop. Growth that copied or moved values would push
    // this higher.
    EXPECT_EQ(Counted::made, 401);
    // The pointer was taken before the table grew, so a result of find stays good while other keys
    // are inserted.
    EXPECT_EQ(t.find("first"), before);
    EXPECT_EQ(before->v, 1);
    t.insert("first", Counted(2), 1);  // replaced by assignment
    EXPECT_EQ(Counted::made, 401);
    EXPECT_EQ(before->v, 2);
}

TEST(Hashtable, IterationVisitsEveryEntryOnceLowestBucketFirst) {
    // Int keys hash to themselves: 5, 52 and 99 share bucket 5 of 47.
    Hashtable<int, int> t;
    for (int k : {99, 3, 52, 46, 5}) t.insert(k, -k, 0);
    std::vector<int> order;
    for (auto it = t.begin(); it != t.end(); ++it) {
        order.push_back(it->_key);
        EXPECT_EQ(it->_value, -it->_key);
    }
    // 99, 52 and 5 come out in the order they went in, so entries of one bucket keep their
    // insertion order here.
    EXPECT_EQ(order, (std::vector<int>{3, 99, 52, 5, 46}));

    IntTable big;
    for (int i = 0; i < 500; ++i) big.insert(key(i), i, 0);
    std::multiset<int> seen;
    uint64_t lastBucket = 0;
    const IntTable& view = big;
    for (auto it = view.begin(); it != view.end(); ++it) {
        EXPECT_GE(it.bucket(), lastBucket);
        lastBucket = it.bucket();
        seen.insert(it->_value);
    }
    // The total shows that no entry came twice or was missed, together with the count of distinct
    // values below.
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 500u);
}

TEST(Hashtable, EraseAndClear) {
    // Owns the ints; the table holds bare pointers, and neither erase nor clear may delete what
    // they point to.
    std::vector<std::unique_ptr<int>> objects;
    Hashtable<string, int*> t;
    for (int i = 0; i < 50; ++i) {
        objects.push_back(std::make_unique<int>(i));
        t.insert(key(i), objects.back().get(), 0);
    }
    EXPECT_EQ(t.erase(key(7)), 1);
    EXPECT_EQ(t.erase(key(7)), 0);
    EXPECT_EQ(t.find(key(7)), nullptr);
    EXPECT_EQ(t.size(), 49u);

    uint64_t buckets = t.bucket_count();
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    // clear drops the entries but keeps the buckets the table has grown to.
    EXPECT_EQ(t.bucket_count(), buckets);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_EQ(*objects[3], 3);  // the pointed-to objects live on
    EXPECT_EQ(t.insert(key(3), objects[3].get(), 0), 1);
    EXPECT_EQ(**t.find(key(3)), 3);
}

TEST(Hashtable, MachineNameTablesTreatAliasesAsOneKey) {
    // A lookup goes to a bucket before it compares, so aliases can be one key only if they reach
    // the same bucket as well as compare equal.
    typedef Hashtable<string, int, hashfunction<string>, keyNameEquals<string>> NameTable;
    NameTable names;
    IntTable exact;

    EXPECT_EQ(names.insert("node1.domain", 1, 0), 1);
    for (const char* alias : {"node1", "NODE1", "Node1.Domain"}) EXPECT_EQ(names.insert(alias, 2, 0), 0) << alias;
    ASSERT_NE(names.find("node1"), nullptr);
    EXPECT_EQ(*names.find("node1"), 1);
    EXPECT_EQ(names.size(), 1u);

    // Ordinary tables keep exact texts apart.
    EXPECT_EQ(exact.insert("node1.domain", 1, 0), 1);
    EXPECT_EQ(exact.insert("node1", 2, 0), 1);
    EXPECT_EQ(exact.size(), 2u);

    // Aliases stay one key through growth.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(names.insert(string("host") + i + ".example.org", i, 0), 1);
    // Without at least one growth the loop below would say nothing about aliases in a rebuilt
    // table.
    ASSERT_GT(names.bucket_count(), 47u);
    for (int i = 0; i < 300; ++i) {
        const int* v = names.find(string("host") + i);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i);
        EXPECT_EQ(names.insert(string("host") + i, -1, 0), 0);
    }
    // The short alias erases the entry that was stored as node1.domain.
    EXPECT_EQ(names.erase("node1"), 1);
    EXPECT_EQ(names.find("node1.domain"), nullptr);
}

}  // namespace
