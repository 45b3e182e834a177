// Receiving a list: the merge by refresh mode, the flags taken from the
// wire, the refresh mode left on the stream, and items looked up among the
// objects of the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdo/ContextList.h"
#include "sdo/tests/contextlist_standins.h"

namespace {

using namespace listwire;
using NodeList = ContextList<ListNode>;
using MachineList = ContextList<ListMachine>;

// Tagged goes through route(), Untagged through routeFastPath(). Most tests loop over both,
// because the two forms share the merge rules but differ in details such as the mode left on the
// stream.
enum Form { Tagged, Untagged };
const char* formName(Form f) { return f == Tagged ? "tagged" : "untagged"; }

// The stream's direction decides whether this writes or reads the list, so one helper serves
// sender and receiver. Both ends must be given the same form, or the bytes will not parse.
template <class L>
int routeIn(Form form, L& list, QvStream& s) {
    return form == Tagged ? list.route(s) : list.routeFastPath(s);
}

// Sets the refresh mode on the encoding stream before the list is routed, so the mode travels with
// the list and governs the merge at the receiver. The result has no fragment marks; Incoming puts
// one back.
template <class L>
Bytes send(Form form, L& list, int mode) {
    int ok = 0;
    Bytes b = encoded([&](QvStream& s) { return routeIn(form, list, s); }, &ok,
                      [mode](QvStream& s) { s.refreshRoute(mode); });
    EXPECT_TRUE(ok);
    return b;
}

// A null cursor is enough for appending. With its default settings the list takes a reference on
// the item, which the display_ref() checks below count.
template <class T>
void add(ContextList<T>& list, T* item) {
    typename ContextList<T>::cursor_t c = nullptr;
    list.insert_last(item, c);
}

// name=value of each item in order.
template <class T>
std::string contents(ContextList<T>& list) {
    // An empty list gives an empty string, which the count 0 case relies on.
    std::string out;
    typename ContextList<T>::cursor_t c = nullptr;
    for (T* n = list.next(c); n != nullptr; n = list.next(c)) {
        if (!out.empty()) out += ' ';
        out += std::string(n->name.c_str()) + "=" + std::to_string(n->value);
    }
    return out;
}

// Index 0 is the first item, and an index past the end gives nullptr. Each call walks from the
// front again.
template <class T>
T* itemAt(ContextList<T>& list, int index) {
    typename ContextList<T>::cursor_t c = nullptr;
    T* n = list.next(c);
    while (n != nullptr && index-- > 0) n = list.next(c);
    return n;
}

class ContextListMerge : public testing::Test {
protected:
    void TearDown() override {
        // The registry's references must go before the counts are checked, since they keep known
        // machines alive. The lists local to a test body are already destroyed by now, so a live
        // item here is a leak, and it would also upset the static counts of later tests.
        ListMachine::forgetAll();
        ListMachine::allocating() = false;
        EXPECT_EQ(ListNode::alive(), 0);
        EXPECT_EQ(ListMachine::alive(), 0);
    }
};

// The sender holds b=20 c=30, the receiver a=1 b=2. Clearing leaves only what was sent;
// update-or-append changes b in place and adds c; update-only changes b and drops c. A mode that
// is none of these, here 7, appends everything without matching, so b appears twice.
TEST_F(ContextListMerge, RefreshModesMergeIntoTheReceiversList) {
    struct Case {
        int mode;
        const char* after;
        bool bKeptItsObject;
    } cases[] = {
        {NetRecordStream::CLEAR_LIST, "b=20 c=30", false},
        {NetRecordStream::UPDATE_OR_APPEND, "a=1 b=20 c=30", true},
        {NetRecordStream::UPDATE_ONLY, "a=1 b=20", true},
        {7, "a=1 b=2 b=20 c=30", true},
    };
    for (Form form : {Tagged, Untagged}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << formName(form) << " mode " << c.mode);
            NodeList sender;
            add(sender, new ListNode("b", 20));
            add(sender, new ListNode("c", 30));
            Bytes wire = send(form, sender, c.mode);

            NodeList receiver;
            add(receiver, new ListNode("a", 1));
            ListNode* b = new ListNode("b", 2);
            // The extra reference also keeps b's memory valid when clearing drops the list's own,
            // so display_ref() can still be read afterwards.
            b->get_ref("test");  // to tell whether b is still the one updated
            add(receiver, b);
            Incoming in(wire);
            // A mode set beforehand shows which form restores it after the list has been read.
            in.s().refreshRoute(5);
            ASSERT_TRUE(routeIn(form, receiver, in.s()));
            EXPECT_EQ(contents(receiver), c.after);
            // b sits at index 1 behind a when it was kept. After a clear, index 0 holds a new
            // object that merely has the same key.
            EXPECT_EQ(itemAt(receiver, c.bKeptItsObject ? 1 : 0) == b, c.bKeptItsObject);
            // The tagged form puts the stream's mode back; the untagged keeps
            // the one received.
            EXPECT_EQ(in.s().refreshRoute(), form == Tagged ? 5 : c.mode);
            // Two references are the test's and the list's; one means the list has let go. After a
            // clear, the rel_ref below is therefore what frees the old b.
            EXPECT_EQ(b->display_ref(), c.bKeptItsObject ? 2 : 1);
            b->rel_ref("test");
            receiver.clearList();
            EXPECT_EQ(ListNode::alive(), 2);  // the sender's
        }
    }
}

// The flags arrive before the mode, so the owner flag just received decides
// what clearing does to the receiver's old items.
TEST_F(ContextListMerge, ClearingUsesTheOwnerFlagJustReceived) {
    for (Form form : {Tagged, Untagged}) {
        for (int sentOwner : {0, 1}) {
            SCOPED_TRACE(testing::Message() << formName(form) << " owner " << sentOwner);
            NodeList sender;
            if (!sentOwner) sender.notOwner();
            sender.donotLocate();
            add(sender, new ListNode("new", 5));
            Bytes wire = send(form, sender, NetRecordStream::CLEAR_LIST);

            NodeList receiver;
            // With references off, the owner flag alone decides whether the old item is deleted.
            // The receiver starts with the opposite flag to the one sent, so using the stale flag
            // would give the wrong count.
            receiver.noReferences();
            if (sentOwner) receiver.notOwner();
            ListNode* old = new ListNode("old", 1);
            add(receiver, old);
            Incoming in(wire);
            ASSERT_TRUE(routeIn(form, receiver, in.s()));
            EXPECT_EQ(receiver.owner, sentOwner);
            EXPECT_EQ(receiver.locate, 0);
            EXPECT_FALSE(receiver._refcnt);
            EXPECT_EQ(contents(receiver), "new=5");
            // Owner 1 deletes old, leaving the sender's and the receiver's "new", 2 in all. Owner
            // 0 leaves old alive as the third, and the test must delete it because no list holds
            // it any more.
            EXPECT_EQ(ListNode::alive(), sentOwner ? 2 : 3);
            if (!sentOwner) delete old;
            // What the receiver made from the wire is its own to free.
            receiver.isOwner();
        }
    }
}

// The sender itself still owns its items; the 0 set on the stream is what reaches the receiver.
TEST_F(ContextListMerge, OwnerZeroOnTheStreamMakesAReceiverThatDoesNotOwn) {
    for (Form form : {Tagged, Untagged}) {
        SCOPED_TRACE(formName(form));
        NodeList sender;
        add(sender, new ListNode("x", 1));
        int ok = 0;
        Bytes wire = encoded([&](QvStream& s) { return routeIn(form, sender, s); }, &ok,
                             [](QvStream& s) { s.routeListOwner(0); });
        ASSERT_TRUE(ok);
        NodeList receiver;
        receiver.noReferences();
        Incoming in(wire);
        ASSERT_TRUE(routeIn(form, receiver, in.s()));
        EXPECT_EQ(receiver.owner, 0);
        // The pointer is taken before clearing, because a list that neither owns nor references
        // its items just forgets them. The count stays at 2, the sender's item and this one, until
        // the test deletes it.
        ListNode* got = itemAt(receiver, 0);
        ASSERT_NE(got, nullptr);
        receiver.clearList();
        EXPECT_EQ(ListNode::alive(), 2);
        delete got;
    }
}

// With locate set a known key brings the existing object into the list (not
// a copy) and its body is read into it; an unknown key makes a new item.
TEST_F(ContextListMerge, LocatedItemsAreTheProcesssOwnObjects) {
    for (Form form : {Tagged, Untagged}) {
        for (bool refs : {true, false}) {
            SCOPED_TRACE(testing::Message() << formName(form) << (refs ? " with" : " without") << " references");
            // Only this machine is in the registry, with the registry's single reference. The
            // sender's "m1" is a separate object that a lookup cannot find.
            ListMachine* known = ListMachine::add("m1", 0);
            MachineList sender;
            add(sender, new ListMachine("m1", 5));
            add(sender, new ListMachine("m9", 6));
            Bytes wire = send(form, sender, NetRecordStream::UPDATE_OR_APPEND);

            MachineList receiver;
            if (!refs) receiver.noReferences();
            Incoming in(wire);
            ASSERT_TRUE(routeIn(form, receiver, in.s()));
            EXPECT_EQ(contents(receiver), "m1=5 m9=6");
            EXPECT_EQ(itemAt(receiver, 0), known);
            // The registry holds one reference and a referencing list adds one. Without list
            // references the count is back at 1, so the reference taken by locate() must not
            // linger.
            EXPECT_EQ(known->display_ref(), refs ? 2 : 1);
            EXPECT_EQ(receiver.owner, 1);

            // The owner flag from the wire does not reach the located machine.
            receiver.clearList();
            // The three left are the sender's two and the known machine. The receiver's m9 was
            // made from the wire and is destroyed, while the located m1 survives even though owner
            // is 1.
            EXPECT_EQ(ListMachine::alive(), 3);
            EXPECT_EQ(known->display_ref(), 1);
            EXPECT_EQ(known->value, 5);
            // Each pass needs a fresh "m1": add() overwrites the registry entry without releasing
            // the machine that was there.
            ListMachine::forgetAll();
        }
    }
}

TEST_F(ContextListMerge, WithoutLocateAKnownKeyMakesANewItem) {
    for (Form form : {Tagged, Untagged}) {
        SCOPED_TRACE(formName(form));
        ListMachine* known = ListMachine::add("m1", 0);
        MachineList sender;
        // The receiver is left at its default of locating; the flag from the wire switches that
        // off before the item is read.
        sender.donotLocate();
        add(sender, new ListMachine("m1", 5));
        Bytes wire = send(form, sender, NetRecordStream::UPDATE_OR_APPEND);
        MachineList receiver;
        Incoming in(wire);
        ASSERT_TRUE(routeIn(form, receiver, in.s()));
        EXPECT_EQ(contents(receiver), "m1=5");
        EXPECT_NE(itemAt(receiver, 0), known);
        EXPECT_EQ(known->display_ref(), 1);
        // The value 5 went into the new item, so the known machine keeps its 0.
        EXPECT_EQ(known->value, 0);
        ListMachine::forgetAll();
    }
}

TEST_F(ContextListMerge, UnknownKeysWithoutLocateAreAllocatedOnlyByTheTaggedForm) {
    // While this is off, allocate() returns nullptr and counts nothing. TearDown switches it off
    // again.
    ListMachine::allocating() = true;
    for (Form form : {Tagged, Untagged}) {
        SCOPED_TRACE(formName(form));
        MachineList sender;
        sender.donotLocate();
        add(sender, new ListMachine("fresh", 4));
        Bytes wire = send(form, sender, NetRecordStream::UPDATE_OR_APPEND);
        MachineList receiver;
        Incoming in(wire);
        ASSERT_TRUE(routeIn(form, receiver, in.s()));
        EXPECT_EQ(contents(receiver), "fresh=4");
        // Both forms end with the same contents, so only the counter shows which one called
        // allocate().
        EXPECT_EQ(ListMachine::allocations(), form == Tagged ? 1 : 0);
        // The counter is static and TearDown does not reset it, so it is cleared for the next
        // pass.
        ListMachine::allocations() = 0;
    }
}

TEST_F(ContextListMerge, UpdateOnlyThrowsUnmatchedItemsAway) {
    for (Form form : {Tagged, Untagged}) {
        SCOPED_TRACE(formName(form));
        NodeList sender;
        for (const char* n : {"u", "v", "w"}) add(sender, new ListNode(n, 1));
        Bytes wire = send(form, sender, NetRecordStream::UPDATE_ONLY);
        NodeList receiver;
        Incoming in(wire);
        ASSERT_TRUE(routeIn(form, receiver, in.s()));
        EXPECT_EQ(receiver.size(), 0);
        // The receiver has nothing to match, so all three incoming items are read and then freed;
        // those alive are the sender's.
        EXPECT_EQ(ListNode::alive(), 3);
    }
}

TEST_F(ContextListMerge, RoundTripsAtEveryPeerVersion) {
    // The values include both sides of 200/199 and 100/99, and -1 for a peer whose version is not
    // known. The same version is in force for writing and reading.
    for (int version : {-1, 238, 200, 199, 150, 100, 99, 50}) {
        for (Form form : {Tagged, Untagged}) {
            SCOPED_TRACE(testing::Message() << formName(form) << " " << version);
            PeerVersion peer(version);
            NodeList sender;
            // Sends a locate flag of 0, unlike the receiver's default of 1, so the check below can
            // tell whether the flag arrived.
            sender.donotLocate();
            add(sender, new ListNode("a", 1));
            add(sender, new ListNode("b", 2));
            Bytes wire = send(form, sender, NetRecordStream::UPDATE_OR_APPEND);
            NodeList receiver;
            Incoming in(wire);
            ASSERT_TRUE(routeIn(form, receiver, in.s()));
            EXPECT_EQ(contents(receiver), "a=1 b=2");
            // Peers at 99 and below send no locate flag: the receiver's stays.
            EXPECT_EQ(receiver.locate, version >= 0 && version <= 99 ? 1 : 0);
        }
    }
}

// A list that breaks off within its flags must leave the receiver untouched. In "locate only" a 0
// does arrive, yet locate is still expected to be 1, so a partly read set of flags is not applied.
TEST_F(ContextListMerge, AFailedFlagReadLeavesUpdateOrAppend) {
    struct Case {
        const char* name;
        int version;
        Bytes wire;
    } cases[] = {
        {"nothing", 238, {}},
        {"locate only", 238, Wire().i(0).b},
        {"nothing at 99", 99, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerVersion peer(c.version);
        NodeList receiver;
        add(receiver, new ListNode("a", 1));
        Incoming in(c.wire);
        // Starts from a different mode, so that the change to UPDATE_OR_APPEND is visible.
        in.s().refreshRoute(NetRecordStream::UPDATE_ONLY);
        EXPECT_FALSE(receiver.routeFastPath(in.s()));
        EXPECT_EQ(in.s().refreshRoute(), NetRecordStream::UPDATE_OR_APPEND);
        EXPECT_EQ(receiver.locate, 1);
        EXPECT_EQ(receiver.owner, 1);
        EXPECT_EQ(contents(receiver), "a=1");
    }
}

// The leading integers are locate, owner, mode and count. The 77 after the list shows exactly
// where reading stops: a full count needs no end mark, while an end mark that comes early is
// consumed.
TEST_F(ContextListMerge, CountedListEndsAfterItsCountOrAtAnEarlyEnd) {
    PeerVersion peer(150);
    struct Case {
        const char* name;
        Bytes wire;
        const char* after;
    } cases[] = {
        {"three items, no end", Wire().i(0).i(1).i(1).i(3).bytes(fastNode("a", 1)).bytes(fastNode("b", 2))
                                    .bytes(fastNode("c", 3)).i(77).b,
         "a=1 b=2 c=3"},
        {"end after one", Wire().i(0).i(1).i(1).i(3).bytes(fastNode("a", 1)).end().i(77).b, "a=1"},
        {"count 0", Wire().i(0).i(1).i(1).i(0).i(77).b, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeList receiver;
        Incoming in(c.wire);
        ASSERT_TRUE(receiver.routeFastPath(in.s()));
        EXPECT_EQ(contents(receiver), c.after);
        int rest = 0;
        EXPECT_TRUE(in.s().route(rest));
        EXPECT_EQ(rest, 77);
    }
}

// A merge finds each incoming item without walking the list: the first item
// in list order with the key is the one updated, and an item appended by the
// same list is found by a later one of its key.
TEST_F(ContextListMerge, AMergeFindsItemsByKeyInListOrderWithoutWalkingTheList) {
    constexpr int N = 1000;
    // Appended, not "n" + to_string: GCC 12 at -O3 takes that for an
    // overlapping copy (-Wrestrict).
    auto key = [](int i) {
        std::string k("n");
        k += std::to_string(i);
        return k;
    };
    for (Form form : {Tagged, Untagged}) {
        for (int mode : {NetRecordStream::UPDATE_OR_APPEND, NetRecordStream::UPDATE_ONLY}) {
            SCOPED_TRACE(testing::Message() << formName(form) << " mode " << mode);
            NodeList sender;
            // The sender runs from n999 down to n0, so a search from the front would need 1000
            // matches for the first item and about 500,000 in all, far above the limit of 4000.
            // Adding 10000 tells updated values from old ones.
            for (int i = N - 1; i >= 0; --i) add(sender, new ListNode(key(i).c_str(), i + 10000));
            add(sender, new ListNode("new", 1));
            add(sender, new ListNode("new", 2));
            Bytes wire = send(form, sender, mode);

            NodeList receiver;
            for (int i = 0; i < N; ++i) add(receiver, new ListNode(key(i).c_str(), i));
            // This second n5 lands at index 1000, behind the one at index 5 that must be found
            // first.
            add(receiver, new ListNode("n5", -1));
            // The counter is shared by all nodes, so it is reset right before the receive to
            // measure the merge alone.
            ListNode::matchCalls() = 0;
            Incoming in(wire);
            ASSERT_TRUE(routeIn(form, receiver, in.s()));
            // About one match per item received, not one per item held.
            EXPECT_LT(ListNode::matchCalls(), 4L * N);

            const bool appends = mode == NetRecordStream::UPDATE_OR_APPEND;
            // The receiver held 1001 items. When appending, the first "new" is added and the
            // second updates it to 2, giving 1002 rather than 1003; update-only drops both.
            ASSERT_EQ(receiver.size(), N + 1 + (appends ? 1 : 0));
            for (int i = 0; i < N; ++i) ASSERT_EQ(itemAt(receiver, i)->value, i + 10000) << i;
            EXPECT_EQ(itemAt(receiver, N)->value, -1);  // the later n5 is not the one found
            if (appends) {
                EXPECT_EQ(std::string(itemAt(receiver, N + 1)->name.data()), "new");
                EXPECT_EQ(itemAt(receiver, N + 1)->value, 2);
            }
        }
    }
}

}  // namespace
