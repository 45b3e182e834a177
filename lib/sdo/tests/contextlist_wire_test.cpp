// The bytes of every context list form at peer versions 99, 150 and 238,
// and the stream settings that choose what the flags say.
#include <gtest/gtest.h>

#include "sdo/ContextList.h"
#include "sdo/tests/contextlist_standins.h"

namespace {

using namespace listwire;
using Cursor = ContextList<ListNode>::cursor_t;

// Picks the entry point only. The peer version decides which untagged layout comes out, so one
// Untagged row can expect an end marker and another a count.
enum Form { Tagged, Untagged };

int routeIn(Form form, ContextList<ListNode>& list, QvStream& s) {
    return form == Tagged ? list.route(s) : list.routeFastPath(s);
}

// Two routable nodes with one that is not sent between them.
struct ThreeNodes {
    // The same cursor is handed to each insertion, so the list order is a, hidden, bb. The pointer
    // to the middle node is kept so that a test can ask whether it was routed.
    ContextList<ListNode> list;
    ListNode* hidden;
    ThreeNodes() {
        Cursor c = nullptr;
        list.insert_last(new ListNode("a", 1), c);
        hidden = new ListNode("hidden", 9);
        hidden->routable = 0;
        list.insert_last(hidden, c);
        list.insert_last(new ListNode("bb", 2), c);
    }
};

// The items part of the tagged form: 5001, then each node's name as a string element ahead of the
// node itself, then the end marker. An empty list keeps the 5001 and the end marker with nothing
// between them, as the empty rows below show.
Wire taggedItems() {
    Wire w;
    w.i(5001).strElem("a").bytes(taggedNode("a", 1)).strElem("bb").bytes(taggedNode("bb", 2)).end();
    return w;
}

// Holds the nodes alone, with neither count nor terminator, because the untagged layouts differ
// just there: one puts 2 in front of these bytes, the other puts the end marker after them.
Wire fastItems() {
    Wire w;
    w.bytes(fastNode("a", 1)).bytes(fastNode("bb", 2));
    return w;
}

TEST(ContextListWire, GoldenBytesAtEachPeerVersion) {
    struct Case {
        const char* name;
        int version;
        Form form;
        bool items;
        Wire bytes;
    };
    // The flags that come before the items. The prefix for 99 lacks 5004, the locate flag; 5003
    // (owner) and 5002 (refresh) are in both. The untagged rows show the same difference as three
    // leading ints against two.
    Wire tagged238, tagged99, empty238, empty99;
    tagged238.i(QV_ContextType).i(5004).intElem(1).i(5003).intElem(1).i(5002).intElem(1);
    tagged99.i(QV_ContextType).i(5003).intElem(1).i(5002).intElem(1);
    // The rows sit on both sides of two limits. Between 99 and 100 the locate flag appears, in
    // either form. Between 199 and 200 the untagged form changes from a count ahead of the items
    // to an end marker after them. So two items at 150 give 1 1 1 2 and the nodes, while at 99
    // they give 1 1 2 and the nodes. No peer (-1) expects the same bytes as 238.
    Case cases[] = {
        {"tagged empty, 238", 238, Tagged, false, Wire(tagged238).i(5001).end().i(0)},
        {"tagged empty, no peer", -1, Tagged, false, Wire(tagged238).i(5001).end().i(0)},
        {"tagged empty, 150", 150, Tagged, false, Wire(tagged238).i(5001).end().i(0)},
        {"tagged empty, 100", 100, Tagged, false, Wire(tagged238).i(5001).end().i(0)},
        {"tagged empty, 99", 99, Tagged, false, Wire(tagged99).i(5001).end().i(0)},
        {"tagged items, 238", 238, Tagged, true, Wire(tagged238).bytes(taggedItems()).i(0)},
        {"tagged items, 150", 150, Tagged, true, Wire(tagged238).bytes(taggedItems()).i(0)},
        {"tagged items, 99", 99, Tagged, true, Wire(tagged99).bytes(taggedItems()).i(0)},
        {"untagged empty, 238", 238, Untagged, false, Wire().i(1).i(1).i(1).end()},
        {"untagged empty, no peer", -1, Untagged, false, Wire().i(1).i(1).i(1).end()},
        {"untagged empty, 200", 200, Untagged, false, Wire().i(1).i(1).i(1).end()},
        {"counted empty, 199", 199, Untagged, false, Wire().i(1).i(1).i(1).i(0)},
        {"counted empty, 150", 150, Untagged, false, Wire().i(1).i(1).i(1).i(0)},
        {"counted empty, 99", 99, Untagged, false, Wire().i(1).i(1).i(0)},
        {"untagged items, 238", 238, Untagged, true, Wire().i(1).i(1).i(1).bytes(fastItems()).end()},
        {"counted items, 150", 150, Untagged, true, Wire().i(1).i(1).i(1).i(2).bytes(fastItems())},
        {"counted items, 99", 99, Untagged, true, Wire().i(1).i(1).i(2).bytes(fastItems())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerVersion peer(c.version);
        ThreeNodes three;
        ContextList<ListNode> empty;
        ContextList<ListNode>& list = c.items ? three.list : empty;
        int ok = 0;
        EXPECT_EQ(encoded([&](QvStream& s) { return routeIn(c.form, list, s); }, &ok), c.bytes.b);
        EXPECT_TRUE(ok);
        // The bytes show that the hidden node was not sent; this also shows that its routing was
        // never entered. In the rows with the empty list it holds trivially.
        EXPECT_EQ(three.hidden->routed, 0);
    }
}

// No peer version is set here, and routeFastPath without one writes the end-marker layout. The
// count of 2 in the expected bytes therefore comes from calling this method, not from a version
// test.
TEST(ContextListWire, CountedFormIsAlsoReachableDirectly) {
    ThreeNodes three;
    int ok = 0;
    Bytes b = encoded([&](QvStream& s) { return three.list.encodeFastPathToPreOrvane(s); }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(b, Wire().i(1).i(1).i(1).i(2).bytes(fastItems()).b);
}

// 0 sends 0, 2 sends the list's own flag, anything else 1; the tagged form
// writes the flags as integer elements, the untagged as XDR ints.
TEST(ContextListWire, StreamSelectorsChooseTheFlagsSent) {
    // Rows with unequal columns catch a mix-up of the two selectors or the two flags. In {0, 2, 1,
    // 0, 0, 0} the list's locate flag is 1 but selector 0 forces 0, while selector 2 passes on the
    // owner flag 0. In {5, -3, 0, 0, 1, 1} both selectors are outside 0 to 2 and force 1 over the
    // list's zeros.
    struct Case {
        int locateSelector, ownerSelector;
        int listLocate, listOwner;
        int sentLocate, sentOwner;
    } cases[] = {
        {2, 2, 1, 1, 1, 1}, {2, 2, 0, 0, 0, 0}, {2, 2, 0, 1, 0, 1}, {0, 0, 1, 1, 0, 0},
        {1, 1, 0, 0, 1, 1}, {5, -3, 0, 0, 1, 1}, {0, 2, 1, 0, 0, 0}, {2, 1, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.locateSelector << "/" << c.ownerSelector << " list " << c.listLocate
                                        << "/" << c.listOwner);
        ContextList<ListNode> list;
        // A new list has both flags at 1, so a row only has to clear the ones it wants at 0.
        if (!c.listLocate) list.donotLocate();
        if (!c.listOwner) list.notOwner();
        auto setup = [&](QvStream& s) {
            s.routeListLocate(c.locateSelector);
            s.routeListOwner(c.ownerSelector);
            // Puts the 2 in the third flag, 5002 in the tagged form. The tests that leave the
            // stream's settings alone expect 1 there.
            s.refreshRoute(NetRecordStream::UPDATE_ONLY);
        };
        Wire tagged, fast;
        tagged.i(QV_ContextType).i(5004).intElem(c.sentLocate).i(5003).intElem(c.sentOwner);
        tagged.i(5002).intElem(2).i(5001).end().i(0);
        fast.i(c.sentLocate).i(c.sentOwner).i(2).end();
        EXPECT_EQ(encoded([&](QvStream& s) { return list.route(s); }, nullptr, setup), tagged.b);
        EXPECT_EQ(encoded([&](QvStream& s) { return list.routeFastPath(s); }, nullptr, setup), fast.b);
    }
}

TEST(ContextListWire, EachItemIsWrittenUnderItsReadLock) {
    for (Form form : {Tagged, Untagged}) {
        for (int version : {238, 150}) {
            SCOPED_TRACE(testing::Message() << (form == Tagged ? "tagged " : "untagged ") << version);
            PeerVersion peer(version);
            ThreeNodes three;
            int ok = 0;
            encoded([&](QvStream& s) { return routeIn(form, three.list, s); }, &ok);
            EXPECT_TRUE(ok);
            Cursor c = nullptr;
            int written = 0;
            for (ListNode* n = three.list.next(c); n != nullptr; n = three.list.next(c)) {
                EXPECT_EQ(n->locks, 0);
                EXPECT_EQ(n->routedUnlocked, 0);
                written += n->routed;
            }
            // Without this sum the two lock checks above would also pass if nothing had been
            // written. The loop visits all three nodes, and the hidden one adds 0.
            EXPECT_EQ(written, 2);
        }
    }
}

// A list held by another object travels as its attribute, in place.
TEST(ContextListWire, ListAsAnAttributeRoundTrips) {
    ListHolder out;
    out.label = "job";
    Cursor c = nullptr;
    out.nodes.insert_last(new ListNode("a", 1), c);
    out.nodes.insert_last(new ListNode("bb", 2), c);

    Wire tagged;
    // The list is nested whole: its type, flags and items up to its own closing 0 stand between
    // the Nodes number and the Label number. The last 0 closes the outer object.
    tagged.i(QV_JobType).i(listitem::Nodes).i(QV_ContextType).i(5004).intElem(1).i(5003).intElem(1);
    tagged.i(5002).intElem(1).bytes(taggedItems()).i(0).i(listitem::Label).strElem("job").i(0);
    int ok = 0;
    Bytes b = encoded([&](QvStream& s) { return out.route(s); }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(b, tagged.b);

    ListHolder in;
    // The receiving list starts with the owner flag cleared, so finding 1 after decoding proves
    // that the value came from the record.
    in.nodes.notOwner();
    Incoming rec(b);
    ASSERT_TRUE(in.route(rec.s()));
    EXPECT_STREQ(in.label.c_str(), "job");
    EXPECT_EQ(in.nodes.owner, 1);
    ASSERT_EQ(in.nodes.size(), 2);
    // The cursor was last used for inserting into the other list. Null makes next() start from the
    // first item.
    c = nullptr;
    ListNode* first = in.nodes.next(c);
    ListNode* second = in.nodes.next(c);
    EXPECT_STREQ(first->name.c_str(), "a");
    EXPECT_EQ(first->value, 1);
    EXPECT_STREQ(second->name.c_str(), "bb");
    EXPECT_EQ(second->value, 2);

    Bytes fast = encoded([&](QvStream& s) { return out.routeFastPath(s); }, &ok);
    EXPECT_TRUE(ok);
    // The untagged form carries no type or attribute numbers, so the order alone tells the label
    // from the list. The list's end marker must come before the label's bytes.
    EXPECT_EQ(fast, Wire().i(1).i(1).i(1).bytes(fastItems()).end().str("job").b);
}

}  // namespace
