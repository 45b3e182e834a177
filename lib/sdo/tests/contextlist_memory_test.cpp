// A context list in memory: its flags, what it does to its items' lifetimes,
// its hooks and its two flag attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdo/ContextList.h"
#include "sdo/IntegerElement.h"
#include "sdo/tests/contextlist_standins.h"

namespace {

using Cursor = ContextList<ListNode>::cursor_t;

// Records the hooks it runs.
class WatchedList : public ContextList<ListNode> {
public:
    void actionOnInsert(ListNode* n) override { inserted.push_back(n); }
    void actionOnDelete(ListNode* n) override { deleted.push_back(n); }
    std::vector<ListNode*> inserted, deleted;
};

// An integer element that says when it is gone.
class CountedInt : public IntegerElement {
public:
    // The counter belongs to the test and is held by reference, so it can still be read after the
    // element has gone.
    explicit CountedInt(int v, int& gone) : IntegerElement(v), gone_(gone) {}
    ~CountedInt() override { ++gone_; }

private:
    int& gone_;
};

// Reads an integer element and releases it, as fetch makes a new one for each call. A missing or
// unreadable element shows up as -99.
int intOf(Element* e) {
    int v = -99;
    EXPECT_NE(e, nullptr);
    if (e != nullptr) {
        EXPECT_TRUE(e->to_int(v));
        e->deallocate();
    }
    return v;
}

TEST(ContextListMemory, NewListOwnsLocatesAndCountsReferences) {
    ContextList<ListNode> list;
    EXPECT_EQ(list.owner, 1);
    EXPECT_EQ(list.locate, 1);
    EXPECT_TRUE(list._refcnt);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.type(), QV_ContextType);
    EXPECT_EQ(list.sub_type(), QV_ContextType);
    // The attributes give the current state of the flags, so the same two fetches return 0 after
    // the setters below.
    EXPECT_EQ(intOf(list.fetch(QV_VarContextListOwner)), 1);
    EXPECT_EQ(intOf(list.fetch(QV_VarContextListLocate)), 1);

    list.notOwner();
    list.donotLocate();
    EXPECT_EQ(intOf(list.fetch(QV_VarContextListOwner)), 0);
    EXPECT_EQ(intOf(list.fetch(QV_VarContextListLocate)), 0);
    list.isOwner();
    list.doLocate();
    list.noReferences();
    EXPECT_EQ(list.owner, 1);
    EXPECT_EQ(list.locate, 1);
    EXPECT_FALSE(list._refcnt);
}

TEST(ContextListMemory, InsertSetsTheFlagsAndReleasesTheElement) {
    struct Case {
        // One flag is set in each row and the other must keep its default of 1. The owner value 7
        // is stored as it comes and is not reduced to 1.
        QV_Specification spec;
        int value;
        int owner, locate;
    } cases[] = {
        {QV_VarContextListLocate, 0, 1, 0},
        {QV_VarContextListOwner, 0, 0, 1},
        {QV_VarContextListOwner, 7, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        ContextList<ListNode> list;
        int gone = 0;
        EXPECT_EQ(list.insert(c.spec, new CountedInt(c.value, gone)), 1);
        // Exactly 1: insert takes the element over and releases it once, so the caller must not
        // touch it again.
        EXPECT_EQ(gone, 1);
        EXPECT_EQ(list.owner, c.owner);
        EXPECT_EQ(list.locate, c.locate);
    }
}

TEST(ContextListMemory, UnknownNumbersAreReported) {
    // One number that has a name and one that has none. Both are checked first, because the
    // expected output depends on that difference.
    const QV_Specification named = QV_VarJobKeySet_name;
    const QV_Specification unnamed = static_cast<QV_Specification>(5005);
    ASSERT_STRNE(specification_name(named), "");
    ASSERT_STREQ(specification_name(unnamed), "");
    ContextList<ListNode> list;

    testing::internal::CaptureStderr();
    EXPECT_EQ(list.fetch(named), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": 2539-591 QV_VarJobKeySet_name (150001) not recognized by fetch()\n"), std::string::npos)
        << err;

    int gone = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.insert(named, new CountedInt(3, gone)), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gone, 1);
    // rfind with position 0 matches only at the very start, so this line has to be printed ahead
    // of the numbered message.
    EXPECT_EQ(err.rfind("QV_VarJobKeySet_name (150001) not recognized by int ContextList<Object>::insert(", 0), 0u)
        << err;
    EXPECT_NE(err.find(": 2539-592 QV_VarJobKeySet_name (150001) not recognized by insert()\n"), std::string::npos)
        << err;

    // Without a name only the message is printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.insert(unnamed, new CountedInt(3, gone)), 1);
    err = testing::internal::GetCapturedStderr();
    // The counter runs on from the named case, so 2 means one release for each insert.
    EXPECT_EQ(gone, 2);
    EXPECT_EQ(err.find("not recognized by int"), std::string::npos) << err;
    EXPECT_NE(err.find(" (5005) not recognized by insert()\n"), std::string::npos) << err;
    EXPECT_EQ(list.owner, 1);
    EXPECT_EQ(list.locate, 1);
}

TEST(ContextListMemoryDeathTest, InsertingItemsAsAnAttributeAborts) {
    ContextList<ListNode> list;
    // The items cannot be set through insert as the two flags can; the call aborts, in a child
    // process.
    EXPECT_DEATH(list.insert(QV_VarContextListItems, Element::allocate_int(1)), "");
}

TEST(ContextListMemory, AppendingRunsTheHookAndTakesAReference) {
    WatchedList list;
    ListNode* n = new ListNode("a", 1);
    Cursor cursor = nullptr;
    list.insert_last(n, cursor);
    ASSERT_NE(cursor, nullptr);
    // After an append the cursor stands on the new link, not on the item itself.
    EXPECT_EQ(cursor->elem, n);
    EXPECT_EQ(n->display_ref(), 1);
    EXPECT_EQ(list.inserted, std::vector<ListNode*>{n});

    // A null item is an empty link and nothing more.
    list.insert_last(nullptr, cursor);
    // The empty link counts towards the size, although no hook ran for it.
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(cursor->elem, nullptr);
    EXPECT_EQ(list.inserted.size(), 1u);

    ContextList<ListNode> plain;
    plain.noReferences();
    ListNode own("b", 2);
    // An item on the stack is possible only because this list takes no references and gives up
    // ownership below.
    plain.insert_last(&own, cursor);
    EXPECT_EQ(own.display_ref(), 0);
    // An owning list without references deletes its items when it is cleared, and here that would
    // delete a stack object. own was also declared later, so it is already gone when plain is
    // destroyed.
    plain.notOwner();
}

// Clearing by the flags: with references on, an item goes only at its last
// reference, owner or not.
TEST(ContextListMemory, ClearingFollowsTheFlags) {
    // The extra reference is on b alone. Held elsewhere, b goes from 2 to 1 when the list lets go
    // and survives, while a drops to 0 and is destroyed.
    struct Case {
        const char* name;
        bool owner, refs, extraRef;
        int aliveAfter;  // of the two items
        int countAfter;  // of the one with the extra reference, when alive
    } cases[] = {
        {"owner, references", true, true, false, 0, 0},
        {"owner, references, held elsewhere", true, true, true, 1, 1},
        {"not owner, references", false, true, false, 0, 0},
        {"not owner, references, held elsewhere", false, true, true, 1, 1},
        {"owner, no references", true, false, false, 0, 0},
        {"not owner, no references", false, false, false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ListNode::alive(), 0);
        ListNode* a = new ListNode("a", 1);
        ListNode* b = new ListNode("b", 2);
        if (c.extraRef) b->get_ref("test");
        {
            WatchedList list;
            if (!c.owner) list.notOwner();
            if (!c.refs) list.noReferences();
            Cursor cursor = nullptr;
            list.insert_last(a, cursor);
            list.insert_last(b, cursor);
            list.clearList();
            EXPECT_EQ(list.size(), 0);
            // The hook runs for both items, in list order, even when the list neither owns them
            // nor counts references.
            EXPECT_EQ(list.deleted, (std::vector<ListNode*>{a, b}));
            EXPECT_EQ(ListNode::alive(), c.aliveAfter);
            if (c.extraRef) {
                EXPECT_EQ(b->display_ref(), c.countAfter);
            }
        }
        // The last reference, so b is destroyed here.
        if (c.extraRef) b->rel_ref("test");
        // True only for the row with neither ownership nor references. Nobody released those items
        // and their count is 0, so they are deleted directly.
        if (ListNode::alive() == 2) {
            delete a;
            delete b;
        }
    }
}

TEST(ContextListMemory, ClearingPassesEmptyLinks) {
    // Both ways of clearing are tried, dropping references and deleting outright, since each must
    // cope with a null item. One empty link sits between the items and one at the end.
    for (bool refs : {true, false}) {
        SCOPED_TRACE(refs);
        ContextList<ListNode> list;
        if (!refs) list.noReferences();
        Cursor cursor = nullptr;
        list.insert_last(new ListNode("a", 1), cursor);
        list.insert_last(nullptr, cursor);
        list.insert_last(new ListNode("b", 2), cursor);
        list.insert_last(nullptr, cursor);
        list.clearList();
        EXPECT_EQ(list.size(), 0);
        EXPECT_EQ(ListNode::alive(), 0);
    }
}

TEST(ContextListMemory, DestroyingTheListClearsIt) {
    ListNode* kept = new ListNode("kept", 1);
    kept->get_ref("test");
    {
        ContextList<ListNode> list;
        Cursor cursor = nullptr;
        list.insert_last(new ListNode("a", 1), cursor);
        list.insert_last(kept, cursor);
        // One reference from the test and one from the list; the list's goes when the block ends.
        EXPECT_EQ(kept->display_ref(), 2);
    }
    EXPECT_EQ(ListNode::alive(), 1);
    EXPECT_EQ(kept->rel_ref("test"), 0);
    EXPECT_EQ(ListNode::alive(), 0);
}

TEST(ContextListMemory, DeleteElemGivesTheItemBack) {
    // Default flags: the list's reference goes; the test holds its own so the
    // item outlives the removal.
    WatchedList list;
    ListNode* a = new ListNode("a", 1);
    ListNode* b = new ListNode("b", 2);
    a->get_ref("test");
    Cursor cursor = nullptr;
    list.insert_last(a, cursor);
    list.insert_last(b, cursor);
    // a holds two references, the test's and the list's, and this takes away the list's, leaving
    // 1.
    list.delete_elem(a, cursor);
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(list.deleted, std::vector<ListNode*>{a});

    // Not in the list: nothing happens.
    ListNode stranger("c", 3);
    // An item that is not found must keep its count and not reach the hook; a release here would
    // take the stack object below zero.
    list.delete_elem(&stranger, cursor);
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(list.deleted.size(), 1u);
    EXPECT_EQ(a->rel_ref("test"), 0);

    // Without references the owning list gives it back untouched.
    ContextList<ListNode> plain;
    plain.noReferences();
    // plain still owns its items, so this stack object has to be taken out again before the list
    // is destroyed.
    ListNode c("c", 3);
    plain.insert_last(&c, cursor);
    plain.delete_elem(&c, cursor);
    EXPECT_EQ(plain.size(), 0);
    EXPECT_EQ(c.display_ref(), 0);
    EXPECT_EQ(ListNode::alive(), 3);  // b in the list, stranger, c

    // Default flags and nobody else holding it: the item is gone.
    list.delete_elem(b, cursor);
    EXPECT_EQ(ListNode::alive(), 2);
}

TEST(ContextListMemory, WalkEndsAtAnEmptyLink) {
    ContextList<ListNode> list;
    Cursor cursor = nullptr;
    ListNode* a = new ListNode("a", 1);
    list.insert_last(a, cursor);
    list.insert_last(nullptr, cursor);
    list.insert_last(new ListNode("b", 2), cursor);
    // Resetting the cursor to null starts the walk from the front again.
    cursor = nullptr;
    EXPECT_EQ(list.next(cursor), a);
    // next returns the null item itself, which looks the same as the end, so a loop like the usual
    // one never reaches b. Clearing does pass such a link and frees what lies behind it.
    EXPECT_EQ(list.next(cursor), nullptr);
}

TEST(ContextListMemory, FastPathInTheFreeDirectionMovesNothing) {
    datum d;
    // XDR_FREE is neither encoding nor decoding: the call returns 0, writes nothing to the datum
    // and leaves the list as it was.
    QvStream s(&d, XDR_FREE);
    ContextList<ListNode> list;
    Cursor cursor = nullptr;
    list.insert_last(new ListNode("a", 1), cursor);
    EXPECT_EQ(list.routeFastPath(s), 0);
    EXPECT_EQ(d.dsize, 0);
    EXPECT_EQ(list.size(), 1);
}

}  // namespace
