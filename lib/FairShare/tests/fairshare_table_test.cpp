// Fair-share tables: their operations, the stored copy and the lock traces.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FairShare/FairShareHashtable.h"
#include "thread/LockTrace.h"
#include "thread/tests/LogCapture.h"

namespace {

// A store kept in memory, standing for the schedd's fair-share queue.
class MemoryStore : public FairShareStore {
public:
    int store(const FairShareData& d) override {
        // `fail` makes store() and scan() report failure; clear() does not look at it.
        if (fail) return -1;
        rows[d.name().data()] = d;
        return 0;
    }
    int clear() override {
        rows.clear();
        // Counting the calls shows whether a table operation reached the store, even when there
        // were no rows to remove.
        ++clears;
        return 0;
    }
    int scan(const std::function<void(const FairShareData&)>& fn) override {
        if (fail) return -1;
        for (auto& [name, d] : rows) fn(d);
        return 0;
    }
    std::map<std::string, FairShareData> rows;
    int clears = 0;
    bool fail = false;
};

// Background usage is half the CPU usage, so merged sums are easy to predict: 10 and 5 CPU seconds
// carry 5 and 2.5.
FairShareData user(const char* name, double cpu, time_t t = 100) {
    return FairShareData(name, FairShareData::FAIRSHARE_USER, cpu, cpu / 2, t);
}

TEST(FairShareTable, NameAndCreationTrace) {
    LogCapture log(D_FAIRSHARE);
    // Built without a name, so the constructor falls back to "NewTable" for both name() and the
    // trace.
    FairShareHashtable unnamed;
    FairShareHashtable named("globalScheddFairShareHashtable");
    EXPECT_EQ(unnamed.name(), "NewTable");
    EXPECT_EQ(named.name(), "globalScheddFairShareHashtable");
    EXPECT_EQ(log.take(),
              "FAIRSHARE: FairShareHashtable NewTable has been created.\n"
              "FAIRSHARE: FairShareHashtable globalScheddFairShareHashtable has been created.\n");
}

TEST(FairShareTable, AddMergesAndStoresWhatChanged) {
    MemoryStore store;
    FairShareHashtable global("global");
    global.setFairShareQueue(&store);
    // insert() does not write to the store, so the rows checked below can only come from add().
    global.insert(user("ann", 10, 100));
    FairShareHashtable incoming;
    incoming.insert(user("ann", 5, 200));
    incoming.insert(FairShareData("staff", FairShareData::FAIRSHARE_GROUP, 7, 1, 150));

    // "ann" exists on both sides and is merged: CPU 10 + 5 = 15, background 5 + 2.5 = 7.5, and the
    // later stamp, 200, stays. "staff" is new and is copied with its group type.
    global.add(&incoming, "RkDaemon::completeStep");
    ASSERT_EQ(global.size(), 2);
    FairShareData* ann = global.find("ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_DOUBLE_EQ(ann->cpu(), 15);
    EXPECT_DOUBLE_EQ(ann->bgUsage(), 7.5);
    EXPECT_EQ(ann->timeStamp(), 200);
    EXPECT_EQ(global.find("staff")->type(), FairShareData::FAIRSHARE_GROUP);
    EXPECT_EQ(incoming.size(), 2) << "the other table keeps its entries";
    EXPECT_DOUBLE_EQ(store.rows.at("ann").cpu(), 15);
    EXPECT_EQ(store.rows.size(), 2u);
}

TEST(FairShareTable, ClearingTheTableAndItsStoredCopy) {
    // Each case gives an operation and what must remain after it: entries in the table, rows in
    // the store, and calls to the store's clear().
    struct Case {
        const char* name;
        void (*op)(FairShareHashtable&, FairShareHashtable&);
        int size;
        size_t stored;
        int clears;
    };
    const Case cases[] = {
        {"clear keeps the stored copy", [](FairShareHashtable& t, FairShareHashtable&) { t.clear("x"); }, 0, 1, 0},
        {"clear_db empties both", [](FairShareHashtable& t, FairShareHashtable&) { t.clear_db("x"); }, 0, 0, 1},
        {"clear_db_and_add with an empty table leaves both empty",
         [](FairShareHashtable& t, FairShareHashtable& empty) { t.clear_db_and_add(&empty, "x"); }, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        FairShareHashtable t("t");
        t.setFairShareQueue(&store);
        FairShareHashtable one;
        one.insert(user("ann", 1));
        // Filling through add() puts one row in the store as well, without calling its clear().
        // Each case thus starts from one entry, one row and no clears.
        t.add(&one, "fill");
        FairShareHashtable empty;
        c.op(t, empty);
        EXPECT_EQ(t.size(), c.size);
        EXPECT_EQ(store.rows.size(), c.stored);
        EXPECT_EQ(store.clears, c.clears);
    }
}

TEST(FairShareTable, ClearDbAndAddReplacesTheContents) {
    MemoryStore store;
    FairShareHashtable t("t");
    t.setFairShareQueue(&store);
    FairShareHashtable old;
    old.insert(user("ann", 1));
    old.insert(user("bob", 2));
    t.add(&old, "fill");
    FairShareHashtable fresh;
    fresh.insert(user("bob", 30));
    // The old contents must be gone before the new ones are added: "bob" ends at 30, where a merge
    // would give 32, and "ann" disappears from the table and the store.
    t.clear_db_and_add(&fresh, "FairShareOrder");
    EXPECT_EQ(t.size(), 1);
    EXPECT_DOUBLE_EQ(t.find("bob")->cpu(), 30);
    EXPECT_EQ(store.rows.size(), 1u);
    EXPECT_DOUBLE_EQ(store.rows.at("bob").cpu(), 30);
}

TEST(FairShareTable, ReadingTheStoredCopyBack) {
    MemoryStore store;
    store.rows["ann"] = user("ann", 4);
    store.rows["bob"] = user("bob", 5);
    FairShareHashtable t("t");
    // This entry is not in the store, so its absence later proves that reading replaces the
    // contents instead of merging into them.
    t.insert(user("gone", 1));
    // Without a store the call succeeds early and changes nothing.
    EXPECT_TRUE(t.readFairShareQueue()) << "no store: nothing to read";
    t.setFairShareQueue(&store);
    ASSERT_TRUE(t.readFairShareQueue());
    EXPECT_EQ(t.size(), 2);
    EXPECT_EQ(t.find("gone"), nullptr);
    EXPECT_DOUBLE_EQ(t.find("bob")->cpu(), 5);

    // Makes the scan fail, which must not cost the table its two entries.
    store.fail = true;
    EXPECT_FALSE(t.readFairShareQueue());
    EXPECT_EQ(t.size(), 2) << "a failed read leaves the table as it was";
    // The result counts failures, and both entries are refused.
    EXPECT_EQ(t.update_all(), 2);
    store.fail = false;
    // With the rows removed, the two found afterwards must have been written by update_all().
    store.rows.clear();
    EXPECT_EQ(t.update_all(), 0);
    EXPECT_EQ(store.rows.size(), 2u);
}

TEST(FairShareTable, LockTracesCarryTheLabelOrTheSignature) {
    FairShareHashtable other;
    // Held by pointer so that the table can be destroyed while the log is still being captured.
    auto t = std::make_unique<FairShareHashtable>("tbl");
    LogCapture log(D_LOCK);
    // `other` is empty, so nothing is merged and the lock traces alone are expected. The release
    // line still shows 0 because it is written before the semaphore is given back.
    t->add(&other, "RkDaemon::completeStep");
    EXPECT_EQ(log.take(),
              "FAIRSHARE: RkDaemon::completeStep: Attempting to lock FairShareHashtable tbl for write, value = 1\n"
              "FAIRSHARE: RkDaemon::completeStep: Got FairShareHashtable write lock, value = 0\n"
              "FAIRSHARE: RkDaemon::completeStep: Releasing lock on FairShareHashtable tbl , value = 0\n");
    // A null label makes the trace carry __PRETTY_FUNCTION__ of the public operation, so the
    // expected texts follow the spelling of GCC and Clang and change with the signatures.
    struct Case {
        void (*op)(FairShareHashtable&, FairShareHashtable&);
        const char* signature;
    };
    const Case cases[] = {
        {[](FairShareHashtable& a, FairShareHashtable& b) { a.add(&b, nullptr); },
         "void FairShareHashtable::add(FairShareHashtable*, const char*)"},
        {[](FairShareHashtable& a, FairShareHashtable&) { a.clear(nullptr); },
         "void FairShareHashtable::clear(const char*)"},
        {[](FairShareHashtable& a, FairShareHashtable&) { a.clear_db(nullptr); },
         "void FairShareHashtable::clear_db(const char*)"},
        {[](FairShareHashtable& a, FairShareHashtable& b) { a.clear_db_and_add(&b, nullptr); },
         "void FairShareHashtable::clear_db_and_add(FairShareHashtable*, const char*)"},
    };
    for (const Case& c : cases) {
        c.op(*t, other);
        std::string got = log.take();
        // rfind with position 0 can match only at the very start, so 0 means that the captured
        // text begins with the signature's request line.
        EXPECT_EQ(got.rfind(std::string("FAIRSHARE: ") + c.signature + ": Attempting to lock", 0), 0u) << got;
    }
    // The destructor builds its own label from the table's name.
    t.reset();
    EXPECT_EQ(log.take(),
              "FAIRSHARE: tbl Destructor: Attempting to lock FairShareHashtable tbl for write, value = 1\n"
              "FAIRSHARE: tbl Destructor: Got FairShareHashtable write lock, value = 0\n"
              "FAIRSHARE: tbl Destructor: Releasing lock on FairShareHashtable tbl , value = 0\n");
}

}  // namespace
