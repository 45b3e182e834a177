// What a peer can send a context list that is not sound: every case fails,
// leaves what was already received in place, frees what it made and never
// puts an object of another class in the list.
#include <gtest/gtest.h>

#include <string>

#include "sdo/ContextList.h"
#include "sdo/tests/contextlist_standins.h"

namespace {

using namespace listwire;
using NodeList = ContextList<ListNode>;

// Tagged records carry a number in front of each attribute and go through route; untagged ones
// rely on a fixed order and go through routeFastPath.
enum Form { Tagged, Untagged };

// Serves both directions, since the stream decides: the truncation test also encodes its sound
// record with it.
int routeIn(Form form, NodeList& list, QvStream& s) {
    return form == Tagged ? list.route(s) : list.routeFastPath(s);
}

// Names in list order with a space between them, such as "old a". A null cursor starts the walk at
// the front, and a null item ends it.
std::string contents(NodeList& list) {
    std::string out;
    NodeList::cursor_t c = nullptr;
    for (ListNode* n = list.next(c); n != nullptr; n = list.next(c)) {
        if (!out.empty()) out += ' ';
        out += n->name.c_str();
    }
    return out;
}

class ContextListBadInput : public testing::Test {
protected:
    // Runs after the lists of the test are gone, so an item still counted here was leaked by a
    // failed decode.
    void TearDown() override {
        EXPECT_EQ(ListNode::alive(), 0);
        EXPECT_EQ(ListMachine::alive(), 0);
    }
};

// Writes the attributes that come before the items, locate 0, owner 1 and the refresh mode, then
// the number that opens the items. The record is left open there for the case to continue.
Wire taggedHead(int mode = 1) {
    Wire w;
    w.i(QV_ContextType).i(5004).intElem(0).i(5003).intElem(1).i(5002).intElem(mode).i(5001);
    return w;
}

// A machine body where a node is expected.
Wire taggedMachine(const char* name) {
    Wire w;
    w.i(QV_MachineType).i(listitem::Name).strElem(name).i(0);
    return w;
}

TEST_F(ContextListBadInput, FailsAndKeepsWhatCameBefore) {
    // version selects the layout: the rows at 238 close their items with an end mark, the untagged
    // ones at 150 put a count in front. after is the content once the decode has failed.
    struct Case {
        const char* name;
        Form form;
        int version;
        Bytes wire;
        const char* after;  // the receiver started with "old"
    } cases[] = {
        {"tagged: an item of another class", Tagged, 238,
         taggedHead().strElem("a").bytes(taggedNode("a", 1)).strElem("m").bytes(taggedMachine("m")).end().i(0).b,
         "old a"},
        {"tagged, update only: an item of another class", Tagged, 238,
         taggedHead(2).strElem("m").bytes(taggedMachine("m")).end().i(0).b, "old"},
        {"tagged: a plain element for an item", Tagged, 238, taggedHead().strElem("a").intElem(4).end().i(0).b,
         "old"},
        {"tagged: a body of another class for a matching item", Tagged, 238,
         taggedHead().strElem("old").bytes(taggedMachine("old")).end().i(0).b, "old"},
        {"tagged: an unknown type code", Tagged, 238, taggedHead().strElem("a").i(9999).i(0).end().i(0).b, "old"},
        {"tagged: a refresh mode that is no integer", Tagged, 238,
         Wire().i(QV_ContextType).i(5002).strElem("x").i(5001).end().i(0).b, "old"},
        {"untagged: an item of another class", Untagged, 238,
         Wire().i(0).i(1).i(1).bytes(fastNode("a", 1)).bytes(fastNode("m", 2, QV_MachineType)).end().b, "old a"},
        {"untagged: a type nobody can make", Untagged, 238,
         Wire().i(0).i(1).i(1).bytes(fastNode("a", 1, QV_ClassType)).end().b, "old"},
        {"untagged: a type out of range", Untagged, 238,
         Wire().i(0).i(1).i(1).bytes(fastNode("a", 1, static_cast<QV_Type>(-5))).end().b, "old"},
        {"counted: fewer items than the count", Untagged, 150,
         Wire().i(0).i(1).i(1).i(3).bytes(fastNode("a", 1)).bytes(fastNode("b", 2)).b, "old a b"},
        {"counted: a negative count", Untagged, 150,
         Wire().i(0).i(1).i(1).i(-1).bytes(fastNode("a", 1)).b, "old"},
        {"counted: a huge count", Untagged, 150,
         Wire().i(0).i(1).i(1).i(0x7fffffff).bytes(fastNode("a", 1)).b, "old a"},
        {"untagged: a key that is not an element", Untagged, 238, Wire().i(0).i(1).i(1).i(12345).b, "old"},
        {"untagged: no end", Untagged, 238, Wire().i(0).i(1).i(1).bytes(fastNode("a", 1)).b, "old a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerVersion peer(c.version);
        NodeList receiver;
        NodeList::cursor_t cursor = nullptr;
        // Gives the receiver something to lose. With a count of 3 and two nodes sent, the decode
        // fails but the list must read "old a b".
        receiver.insert_last(new ListNode("old", 0), cursor);
        Incoming in(c.wire);
        EXPECT_FALSE(routeIn(c.form, receiver, in.s()));
        EXPECT_EQ(contents(receiver), c.after);
        // Checked while the receiver still exists, so a machine that had slipped into the list
        // would be counted too.
        EXPECT_EQ(ListMachine::alive(), 0);
    }
}

// Every cut of a sound record fails, in every form, and frees what it made.
TEST_F(ContextListBadInput, TruncatedRecordsFail) {
    for (int version : {238, 150, 99}) {
        for (Form form : {Tagged, Untagged}) {
            SCOPED_TRACE(testing::Message() << (form == Tagged ? "tagged " : "untagged ") << version);
            PeerVersion peer(version);
            NodeList sender;
            NodeList::cursor_t cursor = nullptr;
            sender.insert_last(new ListNode("first", 1), cursor);
            sender.insert_last(new ListNode("second item with a longer name", 2), cursor);
            int ok = 0;
            Bytes whole = encoded([&](QvStream& s) { return routeIn(form, sender, s); }, &ok);
            ASSERT_TRUE(ok);
            // Starts with the empty record and stops one byte short of the whole, so each length
            // that must fail is tried.
            for (size_t n = 0; n < whole.size(); ++n) {
                NodeList receiver;
                Incoming in(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
                EXPECT_FALSE(routeIn(form, receiver, in.s())) << "cut at " << n;
            }
            // Each receiver died with its round of the loop, so the sender's two items are all
            // that may remain.
            EXPECT_EQ(ListNode::alive(), 2);
            // The uncut record decodes, which shows that the failures above come from the cuts and
            // not from the record.
            NodeList receiver;
            Incoming in(whole);
            EXPECT_TRUE(routeIn(form, receiver, in.s()));
            EXPECT_EQ(contents(receiver), "first second item with a longer name");
        }
    }
}

}  // namespace
