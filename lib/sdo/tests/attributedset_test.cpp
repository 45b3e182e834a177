// Attributed sets in memory: membership by key, the table and the list in
// step, the references the associations hold, removal and clearing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdo/AttributedSetX.h"
#include "sdo/tests/attributedset_standins.h"

namespace {

typedef AttributedSetX<StandInMachine, StandInStatus> MachineSet;
// A null cursor stands before the first member. next moves the cursor on and returns the member
// there, or null at the end.
typedef MachineSet::cursor_t Cursor;

// Checks for leaks around every test. The live counts are static and shared by the whole process,
// so they are compared with their values at the start and not with zero.
class AttributedSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        machines0 = StandInMachine::alive();
        statuses0 = StandInStatus::alive();
    }
    void TearDown() override {
        // Runs after the test body, whose sets are destroyed by then, so the process table holds
        // the last references to its machines. They must be released before the counts are
        // compared.
        StandInMachine::forgetAll();
        EXPECT_EQ(StandInMachine::alive(), machines0);
        EXPECT_EQ(StandInStatus::alive(), statuses0);
    }

    // The names in list order, so a comparison checks the order as well as the membership.
    static std::vector<std::string> names(MachineSet& set) {
        std::vector<std::string> v;
        Cursor c = nullptr;
        for (StandInMachine* m = set.next(c); m != nullptr; m = set.next(c)) v.push_back(m->name.data());
        return v;
    }

    // Every member is found by its own key at its own link, with an attribute.
    static void expectInStep(MachineSet& set) {
        Cursor c = nullptr;
        int walked = 0;
        for (StandInMachine* m = set.next(c); m != nullptr; m = set.next(c)) {
            ++walked;
            Cursor found = nullptr;
            ASSERT_TRUE(set.find(*m, found)) << m->name.data();
            // find goes by key and c by the list; equal cursors mean that both lead to the same
            // link.
            EXPECT_EQ(found, c) << m->name.data();
            Cursor unused = nullptr;
            EXPECT_NE(set.attribute(*m, unused), nullptr);
            EXPECT_EQ(set.attribute(c), set.attribute(*m, unused));
        }
        // Catches a count that was not adjusted when a link was added or removed.
        EXPECT_EQ(walked, set.count());
    }

    int machines0 = 0;
    int statuses0 = 0;
};

// insert_last makes the status itself. The machine ends with two references, the process table's
// and the set's; the status has the set's alone.
TEST_F(AttributedSetTest, InsertLastHoldsOneReferenceOnMemberAndAttribute) {
    StandInMachine* a = StandInMachine::add("node1");
    MachineSet set;
    Cursor c = nullptr;
    ASSERT_EQ(set.insert_last(*a, c), 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->elem, a);
    EXPECT_EQ(a->display_ref(), 2);
    StandInStatus* st = set.attribute(c);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->display_ref(), 1);
    EXPECT_EQ(set.lastAttribute(), st);
    EXPECT_EQ(StandInStatus::alive(), statuses0 + 1);
}

TEST_F(AttributedSetTest, InsertLastOfAPresentKeyChangesNothing) {
    // The same host under another spelling is the same key.
    for (const char* again : {"node1", "NODE1.example.com"}) {
        SCOPED_TRACE(again);
        StandInMachine* a = StandInMachine::add("node1");
        StandInMachine* b = StandInMachine::add("node2");
        StandInMachine* dup = new StandInMachine(again);
        // A new object starts with no references. This one keeps dup alive when the refused insert
        // takes its own reference and gives it back.
        dup->get_ref("test");
        MachineSet set;
        Cursor first = nullptr, second = nullptr, c = nullptr;
        set.insert_last(*a, first);
        set.insert_last(*b, second);
        StandInStatus* st = set.attribute(first);
        const int statuses = StandInStatus::alive();

        EXPECT_EQ(set.insert_last(*dup, c), 0);
        // A refused insert still sets the cursor, to the member that already has the key.
        EXPECT_EQ(c, first);
        EXPECT_EQ(names(set), (std::vector<std::string>{"node1", "node2"}));
        EXPECT_EQ(dup->display_ref(), 1);
        EXPECT_EQ(a->display_ref(), 2);
        EXPECT_EQ(set.attribute(first), st);
        EXPECT_EQ(StandInStatus::alive(), statuses);  // the attempt's status is gone
        // An object nobody holds gains and loses one reference: it is gone too.
        const int machines = StandInMachine::alive();
        EXPECT_EQ(set.insert_last(*new StandInMachine("node2"), c), 0);
        EXPECT_EQ(c, second);
        EXPECT_EQ(StandInMachine::alive(), machines);
        set.clearList();
        dup->rel_ref("test");
        // The next round adds node1 and node2 again, and add replaces a table entry without
        // releasing the old machine. Forgetting them here keeps the counts right.
        StandInMachine::forgetAll();
    }
}

// insert_first takes the attribute from the caller instead of making one. given goes from no
// references to one, the set's, and lastAttribute still belongs to a at the end of the list.
TEST_F(AttributedSetTest, InsertFirstPutsTheGivenAttributeFirst) {
    StandInMachine* a = StandInMachine::add("a");
    StandInMachine* b = StandInMachine::add("b");
    MachineSet set;
    Cursor c = nullptr;
    set.insert_last(*a, c);
    StandInStatus* given = new StandInStatus();
    given->state = 7;
    ASSERT_EQ(set.insert_first(*b, given, c), 1);
    EXPECT_EQ(set.attribute(c), given);
    EXPECT_EQ(given->display_ref(), 1);
    EXPECT_EQ(names(set), (std::vector<std::string>{"b", "a"}));
    EXPECT_NE(set.lastAttribute(), given);
    expectInStep(set);
}

// The set takes a reference on the given attribute and drops it when the key turns out to be
// present. Held by the caller, the count goes 1, 2, 1 and the status stays; held by nobody it goes
// 0, 1, 0 and the status is deleted, so a caller that wants it afterwards must hold a reference.
TEST_F(AttributedSetTest, InsertFirstOfAPresentKeyGivesTheAttributeOneReferenceAndTakesItBack) {
    struct Case {
        const char* name;
        bool callerHolds;
    };
    for (const Case& k : {Case{"nobody else holds it: deleted", false}, Case{"the caller holds it: kept", true}}) {
        SCOPED_TRACE(k.name);
        StandInMachine* a = StandInMachine::add("a");
        MachineSet set;
        Cursor existing = nullptr, c = nullptr;
        set.insert_last(*a, existing);
        StandInStatus* kept = set.attribute(existing);
        StandInStatus* given = new StandInStatus();
        if (k.callerHolds) given->get_ref("test");
        // Counted after given was made, so its deletion shows as one less.
        const int statuses = StandInStatus::alive();

        EXPECT_EQ(set.insert_first(*a, given, c), 0);
        EXPECT_EQ(c, existing);
        EXPECT_EQ(set.attribute(c), kept);
        EXPECT_EQ(set.count(), 1);
        if (k.callerHolds) {
            EXPECT_EQ(StandInStatus::alive(), statuses);
            EXPECT_EQ(given->display_ref(), 1);
            given->rel_ref("test");
        } else {
            EXPECT_EQ(StandInStatus::alive(), statuses - 1);
        }
        set.clearList();
        StandInMachine::forgetAll();
    }
}

TEST_F(AttributedSetTest, LookupsOfAbsentMembers) {
    StandInMachine* a = StandInMachine::add("a");
    // Known to the process but not put in the set: a lookup must answer from the set alone.
    StandInMachine* absent = StandInMachine::add("zz");
    MachineSet set;
    Cursor c = nullptr;
    EXPECT_EQ(set.lastAttribute(), nullptr);
    EXPECT_EQ(set.attribute(c), nullptr);
    set.insert_last(*a, c);
    Cursor keep = c;
    EXPECT_EQ(set.find(*absent, c), 0);
    // A lookup that finds nothing leaves the cursor where it was.
    EXPECT_EQ(c, keep);
    EXPECT_EQ(set.attribute(*absent, c), nullptr);
    Cursor none = nullptr;
    EXPECT_EQ(set.attribute(none), nullptr);
}

// delete_next removes the member at the cursor and moves the cursor to the one before, so that the
// next call of next gives the member that followed. Deleting b from a, b, c leaves the cursor at
// a, and next returns c; deleting a leaves a null cursor, and next returns b.
TEST_F(AttributedSetTest, DeleteNextRemovesTheMemberAndStepsBack) {
    struct Case {
        const char* at;
        std::vector<std::string> left;
        const char* cursorAfter;  // null: before the first
        const char* nextAfter;
    };
    const Case cases[] = {
        {"a", {"b", "c"}, nullptr, "b"},
        {"b", {"a", "c"}, "a", "c"},
        {"c", {"a", "b"}, "b", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.at);
        MachineSet set;
        Cursor c = nullptr;
        for (const char* n : {"a", "b", "c"}) set.insert_last(*StandInMachine::add(n), c);
        StandInMachine* gone = nullptr;
        c = nullptr;
        // Walks instead of calling find, to stop with the cursor on the member's own link.
        for (StandInMachine* m = set.next(c); m != nullptr; m = set.next(c)) {
            if (m->name == k.at) {
                gone = m;
                break;
            }
        }
        ASSERT_NE(gone, nullptr);
        StandInStatus* status = set.attribute(c);
        // Without this reference the status would be destroyed with its link, and its count could
        // not be read below.
        status->get_ref("test");

        set.delete_next(c);
        EXPECT_EQ(names(set), k.left);
        if (k.cursorAfter == nullptr) EXPECT_EQ(c, nullptr);
        else EXPECT_EQ(std::string(c->elem->name.data()), k.cursorAfter);
        StandInMachine* following = set.next(c);
        if (k.nextAfter == nullptr) EXPECT_EQ(following, nullptr);
        else EXPECT_EQ(std::string(following->name.data()), k.nextAfter);
        Cursor f = nullptr;
        // gone may still be used as a key because the process table holds it. The lookup fails
        // only if the key left the table along with the link.
        EXPECT_EQ(set.find(*gone, f), 0);
        EXPECT_EQ(gone->display_ref(), 1);   // the process table's
        EXPECT_EQ(status->display_ref(), 1);  // ours
        status->rel_ref("test");
        expectInStep(set);
        set.clearList();
        StandInMachine::forgetAll();
    }
}

TEST_F(AttributedSetTest, ClearListReleasesWhatTheSetHeld) {
    StandInMachine* a = StandInMachine::add("a");
    StandInMachine* b = StandInMachine::add("b");
    MachineSet set;
    Cursor c = nullptr;
    set.insert_last(*a, c);
    StandInStatus* held = set.attribute(c);
    held->get_ref("test");
    set.insert_last(*b, c);
    // Both statuses are counted here. Clearing destroys b's and leaves a's, which the test holds,
    // hence one less below.
    const int statuses = StandInStatus::alive();

    set.clearList();
    EXPECT_EQ(set.count(), 0);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_EQ(StandInStatus::alive(), statuses - 1);  // b's status had no other holder
    EXPECT_EQ(held->display_ref(), 1);
    held->rel_ref("test");

    // The set works as before.
    ASSERT_EQ(set.insert_last(*b, c), 1);
    EXPECT_EQ(names(set), (std::vector<std::string>{"b"}));
    expectInStep(set);
}

TEST_F(AttributedSetTest, DestroyingTheSetReleasesItsMembers) {
    StandInMachine* a = StandInMachine::add("a");
    {
        MachineSet set;
        Cursor c = nullptr;
        set.insert_last(*a, c);
        // A member that nobody else holds goes with the set.
        set.insert_last(*new StandInMachine("loose"), c);
    }
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(StandInMachine::alive(), machines0 + 1);
}

TEST_F(AttributedSetTest, TableAndListStayInStepThroughGrowthAndRemoval) {
    MachineSet set;
    Cursor c = nullptr;
    std::vector<std::string> expect;
    for (int i = 0; i < 120; ++i) {
        std::string n = "host" + std::to_string(i);
        ASSERT_EQ(set.insert_last(*StandInMachine::add(n.c_str()), c), 1);
        expect.push_back(n);
    }
    // Remove every third member while walking.
    c = nullptr;
    int i = 0;
    for (StandInMachine* m = set.next(c); m != nullptr; m = set.next(c), ++i) {
        // delete_next steps the cursor back, so the loop goes on with the member that followed and
        // skips none. i counts the members as they were inserted: host0, host3 and so on to
        // host117 go, 40 of the 120. After host0 the cursor is null, and next gives host1.
        if (i % 3 == 0) set.delete_next(c);
        (void)m;
    }
    std::vector<std::string> left;
    for (size_t k = 0; k < expect.size(); ++k)
        if (k % 3 != 0) left.push_back(expect[k]);
    EXPECT_EQ(names(set), left);
    expectInStep(set);
}

TEST_F(AttributedSetTest, AssociationsCountTheirReferences) {
    StandInMachine* a = StandInMachine::add("a");
    StandInMachine* b = StandInMachine::add("b");
    StandInStatus* sb = new StandInStatus();
    sb->get_ref("test");
    {
        // Given a member alone, the association makes its own attribute. a goes from 1, the
        // process table's, to 2.
        MachineSet::AttributedAssociationX x(*a);
        EXPECT_EQ(a->display_ref(), 2);
        EXPECT_EQ(x._attribute->display_ref(), 1);
        // A copy shares the member and the attribute and adds a reference to each.
        MachineSet::AttributedAssociationX y(x);
        EXPECT_EQ(a->display_ref(), 3);
        EXPECT_EQ(y._attribute->display_ref(), 2);
        MachineSet::AttributedAssociationX z(*b, *sb);
        EXPECT_EQ(sb->display_ref(), 2);
        // Assignment releases what y held and takes what z holds: a drops from 3 to 2 and x's
        // attribute from 2 to 1, while b and sb go from 2 to 3.
        y = z;
        EXPECT_EQ(a->display_ref(), 2);
        EXPECT_EQ(x._attribute->display_ref(), 1);
        EXPECT_EQ(b->display_ref(), 3);
        EXPECT_EQ(sb->display_ref(), 3);
    }
    // With x, y and z gone, the counts are back to the one reference each object had before the
    // block.
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_EQ(sb->display_ref(), 1);
    sb->rel_ref("test");
}

TEST_F(AttributedSetTest, LocateTravelsAsAnAttribute) {
    MachineSet set;
    int v = -1;
    // fetch hands out an element that the caller must deallocate. A new set has locate at 1.
    Element* e = set.fetch(QV_VarAttributedListLocate);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1);
    e->deallocate();

    EXPECT_EQ(set.insert(QV_VarAttributedListLocate, Element::allocate_int(0)), 1);
    EXPECT_EQ(set.locate, 0);
    EXPECT_EQ(set.insert(QV_VarAttributedListItems, Element::allocate_int(5)), 1);
    // A string is no value for locate: insert still returns 1 but locate keeps the 0 from before,
    // so the return value does not tell whether the value was used.
    EXPECT_EQ(set.insert(QV_VarAttributedListLocate, Element::allocate_string("x")), 1);
    EXPECT_EQ(set.locate, 0);

    // Must be in place before the fetch below, whose messages it collects. out refers to the text
    // inside the capture and is valid as long as capture is.
    CaptureScope capture(0x2);
    // Sets the command name that the printed message is expected to start with, "settest: ".
    dprintf_set_command("settest");
    // insert accepts this specification but fetch does not: it returns null and prints two
    // messages, one for the unknown specification and one for the null result. The checks look for
    // pieces of them, so the text in between may vary.
    EXPECT_EQ(set.fetch(QV_VarAttributedListItems), nullptr);
    const std::string& out = capture.text();
    EXPECT_NE(out.find("settest: "), std::string::npos) << out;
    EXPECT_NE(out.find("does not recognize specification QV_VarAttributedListItems(2001)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("2539-568 "), std::string::npos) << out;
    EXPECT_NE(out.find("is returning a NULL element for specification QV_VarAttributedListItems(2001)\n"),
              std::string::npos)
        << out;
}

}  // namespace
