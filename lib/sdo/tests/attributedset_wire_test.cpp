// Attributed sets on the wire: the bytes of both forms, the merge of a
// received set by refresh mode, the look-up of incoming members, and what a
// receiver does with input that is short or inconsistent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdo/AttributedSetX.h"
#include "sdo/tests/attributedset_standins.h"
#include "sdo/tests/element_streams.h"

namespace {

using sdotest::ints;
using sdotest::xstr;

typedef AttributedSetX<StandInMachine, StandInStatus> MachineSet;
typedef AttributedSetX<StandInCluster, StandInStatus> ClusterSet;
typedef MachineSet::cursor_t Cursor;

enum Form { Tagged, Untagged };
const char* formName(Form f) { return f == Tagged ? "tagged" : "untagged"; }

// One member as it travels.
struct Item {
    // The name goes out twice, once as the key in front of the item and again inside the machine's
    // body. The tests use this to send a key and a body that disagree. cpus belongs to the
    // machine, state and message to its status.
    std::string name;
    int cpus;
    int state;
    std::string message;
    // Not written to the wire. It decides whether wire() puts the item into the expected bytes at
    // all, and fill() copies it to the machine so that the set can make the same choice.
    int routable = 1;
};

// An element is its type code followed by its value, so intElem(5) is two ints, the code and 5.
// The untagged form writes most values bare, without the code.
std::string intElem(int v) { return ints({QV_IntegerType, v}); }
std::string strElem(const std::string& t) { return ints({QV_StringType}) + xstr(t); }
// The list carries no count. This string stands where the next key would be, and reading it there
// is what ends the items.
const std::string kEnd = strElem(".end of attributed list.");

// An object in tagged form is its type code, then pairs of a field number and an element, then a
// closing 0. The 0 sits where the next field number would be.
std::string taggedMachine(const Item& i) {
    return ints({QV_MachineType, standin::MachineName}) + strElem(i.name) + ints({standin::MachineCpus}) +
           intElem(i.cpus) + ints({0});
}
std::string taggedStatus(const Item& i) {
    return ints({QV_ContextType, standin::StatusState}) + intElem(i.state) + ints({standin::StatusMessage}) +
           strElem(i.message) + ints({0});
}
// Key, object, attribute, in that order. Both bodies end with their own 0, so an item in tagged
// form needs no length.
std::string taggedItem(const Item& i) { return strElem(i.name) + taggedMachine(i) + taggedStatus(i); }
// The key is still a full element, but what follows the machine's type code is bare: name, cpus,
// state, message. There are no field numbers and no closing 0, so a reader depends wholly on the
// order.
std::string untaggedItem(const Item& i) {
    return strElem(i.name) + ints({QV_MachineType}) + xstr(i.name) + ints({i.cpus, i.state}) + xstr(i.message);
}

// The refresh mode stands before the items because it governs how they are merged; a CLEAR_LIST
// that came after them would be too late to spare the new members. The final 0 closes the set
// itself, after the end marker of the list.
std::string taggedSet(int locate, int mode, const std::string& items) {
    return ints({QV_ContextType, QV_VarAttributedListLocate}) + intElem(locate) +
           ints({QV_VarAttributedListRefreshRoute}) + intElem(mode) + ints({QV_VarAttributedListItems}) + items + kEnd +
           ints({0});
}
std::string untaggedSet(int locate, int mode, const std::string& items) { return ints({locate, mode}) + items + kEnd; }

// Expected bytes are put together from the helpers above and not by a set, so a mistake shared by
// encoder and decoder still shows up. Items with routable 0 leave no trace, not even their key.
std::string wire(Form f, int locate, int mode, const std::vector<Item>& items) {
    std::string body;
    for (const Item& i : items)
        if (i.routable) body += f == Tagged ? taggedItem(i) : untaggedItem(i);
    return f == Tagged ? taggedSet(locate, mode, body) : untaggedSet(locate, mode, body);
}

template <class Set>
int receive(Set& set, Form f, QvStream& in) {
    // Both calls are expected to give 1 for a set read to its end and 0 for a failure, whatever
    // was merged before the failure.
    return f == Tagged ? set.route(in) : set.routeFastPath(in);
}
template <class Set>
int receive(Set& set, Form f, const std::string& bytes) {
    // The record lives only for this call. A test that wants to look at the stream afterwards, as
    // MergeByRefreshMode does, builds its own RawRecord and uses the overload above.
    sdotest::RawRecord rec(bytes);
    return receive(set, f, rec.stream());
}

// What the set sends, without the record mark.
std::string send(MachineSet& set, Form f, int routeListLocate = 2, int mode = NetRecordStream::UPDATE_OR_APPEND) {
    sdotest::MemoryWire w;
    // Both settings live on the stream, not in the set, and have to be in place before the set is
    // routed. The default 2 means that the set's own locate value is sent.
    w.out->routeListLocate(routeListLocate);
    w.out->refreshRoute(mode);
    int r = f == Tagged ? set.route(*w.out) : set.routeFastPath(*w.out);
    // The check sits here so that callers such as expectSound can drop the returned bytes and
    // still learn that encoding failed.
    EXPECT_EQ(r, 1);
    // The record has to be closed before body() is read.
    w.out->endofrecord(TRUE);
    return w.body();
}

// Leak check around each test: SetUp notes how many machines and statuses exist, and TearDown
// expects the same numbers again. Sets local to a test body are gone by then, so a reference that
// decoding or the set failed to drop shows up as a surplus.
class AttributedSetWire : public ::testing::Test {
protected:
    void SetUp() override {
        machines0 = StandInMachine::alive();
        statuses0 = StandInStatus::alive();
    }
    void TearDown() override {
        // The process table holds a reference to the machines added to it, so it has to be emptied
        // before the count; otherwise they would look like leaks.
        StandInMachine::forgetAll();
        EXPECT_EQ(StandInMachine::alive(), machines0);
        EXPECT_EQ(StandInStatus::alive(), statuses0);
    }

    // name:cpus/state for every member, in order.
    template <class Set>
    static std::vector<std::string> contents(Set& set) {
        std::vector<std::string> v;
        // A null cursor starts before the first member. next() moves it along, and attribute()
        // then gives the status that belongs to the member just returned.
        typename Set::cursor_t c = nullptr;
        while (auto* m = set.next(c)) {
            StandInStatus* st = set.attribute(c);
            // State and message are joined without a separator: name b, cpus 2, state 20 and
            // message "bee" give "b:2/20bee". With an empty message the text ends at the state, as
            // in "b:2/20".
            v.push_back(std::string(m->name.data()) + ":" + std::to_string(m->cpus) + "/" +
                        (st ? std::to_string(st->state) + st->message.data() : std::string("none")));
        }
        return v;
    }

    // Every member is found by its own key at its own link, and the set can
    // still be sent in both forms.
    static void expectSound(MachineSet& set) {
        Cursor c = nullptr;
        while (StandInMachine* m = set.next(c)) {
            Cursor found = nullptr;
            // Walking the links and looking up by key are compared with each other. A member whose
            // name changed without the look-up following it would still turn up in the walk, but
            // find() would miss it or land on another link.
            EXPECT_TRUE(set.find(*m, found)) << m->name.data();
            EXPECT_EQ(found, c) << m->name.data();
        }
        // The bytes don't matter here; send() itself checks that encoding succeeds.
        send(set, Tagged);
        send(set, Untagged);
    }

    static void fill(MachineSet& set, const std::vector<Item>& items) {
        Cursor c = nullptr;
        for (const Item& i : items) {
            StandInMachine* m = new StandInMachine(i.name.c_str(), i.cpus);
            m->routable = i.routable;
            // insert_last leaves the cursor on the new link and creates the status along with it,
            // which is why attribute(c) can be used without a null check. The test doesn't free
            // the machine: the counts in TearDown agree only if the set lets go of it.
            set.insert_last(*m, c);
            StandInStatus* st = set.attribute(c);
            st->state = i.state;
            st->message = i.message.c_str();
        }
    }

    int machines0 = 0;
    int statuses0 = 0;
};

// The locate value sent depends on the stream's routeListLocate and on the set's own. 0 sends 0
// and 2 sends the set's value in both forms, but other values part them: with routeListLocate 5
// and a set value of 0, the tagged form carries 5 and the untagged form 1. Hence the two expected
// columns.
TEST_F(AttributedSetWire, GoldenBytes) {
    struct Case {
        const char* name;
        int routeListLocate;
        int setLocate;
        int mode;
        std::vector<Item> items;
        int taggedLocate;
        int untaggedLocate;
    };
    // The unroutable member stands in the middle, so leaving it out must not disturb what comes
    // after it. The last one has an empty message, which still travels as a string of length zero.
    const std::vector<Item> members = {
        {"n1", 4, 3, "up"},
        {"hidden", 2, 1, "x", 0},
        {"node-with-a-long-name.example", 64, 9, ""},
    };
    const Case cases[] = {
        {"empty, stream defaults", 2, 1, NetRecordStream::UPDATE_OR_APPEND, {}, 1, 1},
        {"routeListLocate 0 sends 0", 0, 1, NetRecordStream::UPDATE_OR_APPEND, {}, 0, 0},
        {"routeListLocate 2 sends the set's own 0", 2, 0, NetRecordStream::UPDATE_OR_APPEND, {}, 0, 0},
        {"other routeListLocate: raw when tagged, 1 untagged", 5, 0, NetRecordStream::UPDATE_OR_APPEND, {}, 5, 1},
        {"the stream's refresh mode", 2, 1, NetRecordStream::CLEAR_LIST, {}, 1, 1},
        {"members, the unroutable one left out", 2, 1, NetRecordStream::UPDATE_ONLY, members, 1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MachineSet set;
        set.locate = k.setLocate;
        fill(set, k.items);
        // One set is sent twice, so encoding in tagged form must leave it as it was for the
        // untagged one.
        EXPECT_EQ(send(set, Tagged, k.routeListLocate, k.mode), wire(Tagged, k.taggedLocate, k.mode, k.items));
        EXPECT_EQ(send(set, Untagged, k.routeListLocate, k.mode), wire(Untagged, k.untaggedLocate, k.mode, k.items));
    }
}

TEST_F(AttributedSetWire, ReceivedMembersAreTheProcessObjects) {
    for (Form f : {Tagged, Untagged}) {
        SCOPED_TRACE(formName(f));
        StandInMachine* a = StandInMachine::add("a");
        StandInMachine* b = StandInMachine::add("b");
        MachineSet sender;
        // The sender's machines are separate objects with the same names as those in the table.
        // They are listed b before a, against the order of the table, so the check below also
        // shows that the receiver keeps the order of the wire.
        fill(sender, {{"b", 2, 20, "bee"}, {"a", 1, 10, "ay"}});
        const std::string bytes = send(sender, f);

        MachineSet receiver;
        ASSERT_EQ(receive(receiver, f, bytes), 1);
        EXPECT_EQ(contents(receiver), (std::vector<std::string>{"b:2/20bee", "a:1/10ay"}));
        Cursor c = nullptr;
        EXPECT_EQ(receiver.next(c), b);
        EXPECT_EQ(receiver.next(c), a);
        // A count of 3 would mean that decoding kept the reference it got from the look-up; 1
        // would mean that the set holds the machine without owning a share of it.
        EXPECT_EQ(a->display_ref(), 2);  // the process table's and the set's
        EXPECT_EQ(b->display_ref(), 2);
        // The set lets go first and the table after it, so that the second form starts with no
        // machines left from the first.
        receiver.clearList();
        StandInMachine::forgetAll();
    }
}

TEST_F(AttributedSetWire, MergeByRefreshMode) {
    struct Case {
        const char* name;
        int mode;
        std::vector<std::string> after;
        bool bStatusKept;  // b's status object updated in place
    };
    // The receiver starts as a:1/1, b:2/2 and is sent c, then b. CLEAR_LIST leaves the wire order
    // c, b. UPDATE_OR_APPEND changes b at its place and puts c behind it. UPDATE_ONLY drops c.
    // With 7 the result equals UPDATE_OR_APPEND, because the look-up by name returns the very
    // machine the set already holds.
    const Case cases[] = {
        {"CLEAR_LIST", NetRecordStream::CLEAR_LIST, {"c:3/30", "b:2/20"}, false},
        {"UPDATE_OR_APPEND", NetRecordStream::UPDATE_OR_APPEND, {"a:1/1", "b:2/20", "c:3/30"}, true},
        {"UPDATE_ONLY", NetRecordStream::UPDATE_ONLY, {"a:1/1", "b:2/20"}, true},
        {"another value: no matching", 7, {"a:1/1", "b:2/20", "c:3/30"}, true},
    };
    // c first: in UPDATE_ONLY it is read and thrown away, and b after it
    // must still be read right.
    const std::vector<Item> sent = {{"c", 3, 30, ""}, {"b", 2, 20, ""}};
    for (Form f : {Tagged, Untagged}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(formName(f)) + " " + k.name);
            StandInMachine::add("c", 0);
            MachineSet receiver;
            Cursor c = nullptr;
            for (const char* n : {"a", "b"}) {
                // The letter gives the numbers: a gets cpus and state 1, b gets 2. The received
                // state of b is 20, so an old status and an updated one can't be confused.
                StandInMachine* m = StandInMachine::add(n, n[0] - 'a' + 1);
                receiver.insert_last(*m, c);
                receiver.attribute(c)->state = n[0] - 'a' + 1;
            }
            // Two steps from null bring the cursor to b, the second member.
            Cursor bc = nullptr;
            receiver.next(bc);
            receiver.next(bc);
            StandInStatus* bStatus = receiver.attribute(bc);
            // The extra reference keeps the old status alive when CLEAR_LIST drops b. Without it
            // the memory could be reused for the new status, and the pointer comparison below
            // would mean nothing.
            bStatus->get_ref("test");
            // Counted after the setup and before receiving. The probe machine further down is
            // created after the comparison, so it doesn't disturb it.
            const int machines = StandInMachine::alive();
            const int statuses = StandInStatus::alive();

            sdotest::RawRecord rec(wire(f, 1, k.mode, sent));
            QvStream& in = rec.stream();
            // Gives the stream a known mode to begin with, so that the check after receiving can
            // tell a restored mode from one left behind.
            in.refreshRoute(NetRecordStream::UPDATE_OR_APPEND);
            ASSERT_EQ(receive(receiver, f, in), 1);
            EXPECT_EQ(contents(receiver), k.after);
            // Restricted to this mode because the others may rightly leave more objects behind,
            // such as the status of the appended c.
            if (k.mode == NetRecordStream::UPDATE_ONLY) {
                EXPECT_EQ(StandInMachine::alive(), machines);  // nothing a peer sent stays behind
                EXPECT_EQ(StandInStatus::alive(), statuses);
            }
            Cursor b2 = nullptr;
            StandInMachine probe("b");
            // The look-up goes by key, so a throwaway machine with the name b is enough to find
            // the member. Equal pointers mean that the status was updated in place.
            EXPECT_EQ(receiver.attribute(probe, b2) == bStatus, k.bStatusKept);
            // A mode received inside the set outlives it only untagged.
            EXPECT_EQ(in.refreshRoute(), f == Tagged ? NetRecordStream::UPDATE_OR_APPEND : k.mode);
            // Has to come before clearList() and TearDown's count, or the status would be reported
            // as leaked.
            bStatus->rel_ref("test");
            expectSound(receiver);
            receiver.clearList();
            StandInMachine::forgetAll();
        }
    }
}

TEST_F(AttributedSetWire, LocateClearAllocatesUnknownKeys) {
    for (Form f : {Tagged, Untagged}) {
        SCOPED_TRACE(formName(f));
        MachineSet sender;
        fill(sender, {{"fresh", 5, 50, "new"}});
        // The third argument makes the stream send locate 0 whatever the sender's own value is.
        // The receiver takes it over before it reaches the items, so the unknown name "fresh"
        // leads to a new machine and not to a failure.
        const std::string bytes = send(sender, f, 0);

        MachineSet receiver;
        ASSERT_EQ(receive(receiver, f, bytes), 1);
        EXPECT_EQ(receiver.locate, 0);
        EXPECT_EQ(contents(receiver), (std::vector<std::string>{"fresh:5/50new"}));
        Element* key = Element::allocate_string("fresh");
        // Finding the machine by name shows that a newly made object is also entered in the
        // process table, and the next check that it is the set's own member and not a copy.
        StandInMachine* known = StandInMachine::locate(*key);
        key->deallocate();
        ASSERT_NE(known, nullptr);
        Cursor c = nullptr;
        EXPECT_EQ(receiver.next(c), known);
        // locate() hands out a reference of its own, which the caller must give back.
        known->rel_ref("test");
        receiver.clearList();
        StandInMachine::forgetAll();
    }
}

TEST_F(AttributedSetWire, AnObjectMadeForAPresentKeyIsReadAndNotKept) {
    // With no matching (a mode other than 1 and 2) allocate makes a second
    // object for a key the set already has: the set keeps its member, the
    // member's attribute takes the received fields, and the new object goes.
    typedef AttributedSetX<StandInLooseMachine, StandInStatus> LooseSet;
    for (Form f : {Tagged, Untagged}) {
        SCOPED_TRACE(formName(f));
        LooseSet receiver;
        LooseSet::cursor_t c = nullptr;
        // Here the member is a second object that decoding won't find again: locate is 0, so an
        // object is made for the received b although the set has one.
        StandInLooseMachine* b = new StandInLooseMachine("b");
        receiver.insert_last(*b, c);
        const int machines = StandInMachine::alive();
        ASSERT_EQ(receive(receiver, f, wire(f, 0, 7, {{"b", 2, 20, ""}})), 1);
        // The mixed result tells where the fields went. cpus 2 was read into the discarded object,
        // so the member still shows 0, while state 20 reached the member's own status.
        EXPECT_EQ(contents(receiver), (std::vector<std::string>{"b:0/20"}));
        EXPECT_EQ(StandInMachine::alive(), machines);
    }
}

TEST_F(AttributedSetWire, AnUnknownKeyFailsAndKeepsWhatCameBefore) {
    struct Case {
        Form form;
        int locate;
        const char* message;  // null: nothing printed
    };
    const Case cases[] = {
        {Untagged, 1, "ASX_decodeFastPath: Unable to locate object with key zz\n"},
        {Tagged, 1, nullptr},
        {Untagged, 0, "ASX_decodeFastPath: Unable to locate object with key zz\n"},
        {Tagged, 0, nullptr},
    };
    // The unknown key stands between two good items. a must be kept, and b must not appear, since
    // reading stops at zz.
    const std::vector<Item> sent = {{"a", 1, 10, ""}, {"zz", 9, 90, ""}, {"b", 2, 20, ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(formName(k.form)) + (k.locate ? " locate" : " allocate"));
        for (const char* n : {"a", "b"}) StandInMachine::add(n, 0);
        // Machines look unknown names up when locate is set; clusters can be
        // neither looked up nor made.
        MachineSet machines;
        ClusterSet clusters;
        CaptureScope capture;
        int r;
        std::vector<std::string> got;
        if (k.locate) {
            r = receive(machines, k.form, wire(k.form, 1, NetRecordStream::UPDATE_OR_APPEND, sent));
            got = contents(machines);
        } else {
            // A cluster a is put in beforehand because it can't be made from the wire. The refresh
            // mode matches the received a to it, its state goes from 1 to 10, and zz is then the
            // first key with nothing to match.
            StandInCluster* a = new StandInCluster("a");
            ClusterSet::cursor_t c = nullptr;
            clusters.insert_last(*a, c);
            clusters.attribute(c)->state = 1;
            r = receive(clusters, k.form, wire(k.form, 0, NetRecordStream::UPDATE_OR_APPEND, sent));
            got = contents(clusters);
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(got, (std::vector<std::string>{"a:1/10"}));
        // Untagged output must match exactly. For the tagged form the check is looser: other text
        // may be printed, but no line of the set's own with the ASX_ prefix.
        if (k.message) EXPECT_EQ(capture.text(), k.message);
        else EXPECT_EQ(capture.text().find("ASX_"), std::string::npos) << capture.text();
        machines.clearList();
        clusters.clearList();
        StandInMachine::forgetAll();
    }
}

TEST_F(AttributedSetWire, ShortInputFailsAndLeavesASoundSet) {
    const std::vector<Item> sent = {{"a", 1, 10, "one"}, {"c", 3, 30, "three"}, {"b", 2, 20, "two"}};
    for (Form f : {Tagged, Untagged}) {
        for (int mode : {NetRecordStream::UPDATE_OR_APPEND, NetRecordStream::UPDATE_ONLY, NetRecordStream::CLEAR_LIST}) {
            const std::string full = wire(f, 1, mode, sent);
            // Runs from the empty record to the complete one, byte by byte. Only the full length
            // may succeed: a tagged record that lacks just its closing 0 has delivered its items
            // and still counts as failed.
            for (size_t len = 0; len <= full.size(); ++len) {
                SCOPED_TRACE(std::string(formName(f)) + " mode " + std::to_string(mode) + " length " +
                             std::to_string(len));
                for (const char* n : {"a", "c"}) StandInMachine::add(n, 0);
                MachineSet receiver;
                Cursor c = nullptr;
                // b is a member beforehand and comes last on the wire, after a and c, which are
                // known to the process but not to the set. The cuts therefore fall into items that
                // are appended, dropped or matched, depending on the mode.
                receiver.insert_last(*StandInMachine::add("b", 0), c);
                CaptureScope quiet;
                EXPECT_EQ(receive(receiver, f, full.substr(0, len)), len == full.size() ? 1 : 0);
                // What the set holds depends on where the record was cut, so its contents aren't
                // compared. It must merely be consistent and fit to be sent.
                expectSound(receiver);
                receiver.clearList();
                StandInMachine::forgetAll();
            }
        }
    }
}

TEST_F(AttributedSetWire, InconsistentInputNeverBreaksTheSet) {
    const Item b{"b", 2, 20, ""};
    auto framed = [](Form f, const std::string& items) {
        return f == Tagged ? taggedSet(1, NetRecordStream::UPDATE_OR_APPEND, items)
                           : untaggedSet(1, NetRecordStream::UPDATE_OR_APPEND, items);
    };
    // b's item with another key in front of its body.
    auto keyed = [&](Form f, const std::string& key, const Item& body) {
        // Cuts off the item's own key, whose size follows from the body's name, and puts the given
        // one in its place. For renamed(f, "q") this yields the key b followed by a body that says
        // q.
        std::string item = f == Tagged ? taggedItem(body) : untaggedItem(body);
        return key + item.substr(strElem(body.name).size());
    };
    auto renamed = [&](Form f, const char* to) {
        Item as = b;
        as.name = to;
        return framed(f, keyed(f, strElem("b"), as));
    };
    struct Case {
        const char* name;
        std::function<std::string(Form)> bytes;
        int result;
        std::vector<std::string> after;
    };
    // The set follows the name in the body, also when the item fails. Renaming b to a would give
    // two members one key, so b leaves and a keeps 1/1. In the case with r, the name has been
    // taken when the read fails; cpus stays 0 and state 2, and the member must be found as r. A
    // bad key is refused before a member is touched.
    const std::vector<Case> cases = {
        {"a member renamed by its body moves to its new key", [&](Form f) { return renamed(f, "q"); }, 1,
         {"a:1/1", "q:2/20"}},
        {"a member renamed onto another member leaves the set", [&](Form f) { return renamed(f, "a"); }, 0,
         {"a:1/1"}},
        {"a body that renames its member and then fails",
         [&](Form f) {
             // Record ends inside the body, after the name.
             return f == Tagged ? framed(f, strElem("b") + ints({QV_MachineType, standin::MachineName}) +
                                                strElem("r") + ints({standin::MachineCpus}) + strElem("x"))
                                : ints({1, 1}) + strElem("b") + ints({QV_MachineType}) + xstr("r");
         },
         0, {"a:1/1", "r:0/2"}},
        {"a key that is not a string", [&](Form f) { return framed(f, keyed(f, intElem(5), b)); }, 0,
         {"a:1/1", "b:0/2"}},
        {"a key that is a data object", [&](Form f) { return framed(f, keyed(f, ints({QV_ContextType, 0}), b)); },
         0, {"a:1/1", "b:0/2"}},
        {"a body of another type, or cut short",
         [&](Form f) {
             // The tagged bytes put a string where the machine should start. The untagged ones,
             // after a bare locate and mode of 1, stop behind the name, so cpus is missing. The
             // name equals the key, so b keeps its place.
             return f == Tagged ? framed(f, strElem("b") + strElem("x"))
                                : ints({1, 1}) + strElem("b") + ints({QV_MachineType}) + xstr("b");
         },
         0, {"a:1/1", "b:0/2"}},
    };
    for (Form f : {Tagged, Untagged}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(formName(f)) + ": " + k.name);
            MachineSet receiver;
            Cursor c = nullptr;
            for (const char* n : {"a", "b"}) {
                // b starts with cpus 0 and state 2, so the results show how far an item was read:
                // q:2/20 took everything, r:0/2 nothing but the name.
                StandInMachine* m = StandInMachine::add(n, n[0] == 'a' ? 1 : 0);
                receiver.insert_last(*m, c);
                receiver.attribute(c)->state = n[0] - 'a' + 1;
            }
            CaptureScope quiet;
            EXPECT_EQ(receive(receiver, f, k.bytes(f)), k.result);
            EXPECT_EQ(contents(receiver), k.after);
            expectSound(receiver);
            receiver.clearList();
            // The machines in the table are the members themselves, so a case that renames b has
            // renamed the table's object too. Later cases need new ones.
            StandInMachine::forgetAll();
        }
    }
}

TEST_F(AttributedSetWire, TaggedRefreshEntryClearsAndTakesOnlyIntegers) {
    struct Case {
        const char* name;
        std::string mode;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"CLEAR_LIST empties the set first", intElem(NetRecordStream::CLEAR_LIST), {"c:3/30"}},
        {"a mode that is no integer leaves the stream's", strElem("0"), {"b:0/2", "c:3/30"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        StandInMachine::add("c", 0);
        MachineSet receiver;
        Cursor c = nullptr;
        receiver.insert_last(*StandInMachine::add("b", 0), c);
        receiver.attribute(c)->state = 2;
        // No locate entry is sent: the tagged form names its entries, so one may be missing and
        // the set goes on with the value it has.
        const std::string bytes = ints({QV_ContextType, QV_VarAttributedListRefreshRoute}) + k.mode +
                                  ints({QV_VarAttributedListItems}) + taggedItem({"c", 3, 30, ""}) + kEnd + ints({0});
        EXPECT_EQ(receive(receiver, Tagged, bytes), 1);
        EXPECT_EQ(contents(receiver), k.after);
        receiver.clearList();
        StandInMachine::forgetAll();
    }
}

}  // namespace

TEST_F(AttributedSetWire, EachFailureIsReported) {
    const Item b{"b", 2, 20, ""};
    struct Case {
        const char* name;
        Form form;
        std::string bytes;
        const char* printed;
    };
    // Tagged records here begin straight with the items entry, without locate and mode.
    const std::string items = ints({QV_ContextType, QV_VarAttributedListItems});
    // The untagged cases grow piece by piece, and the message names the first piece that is
    // missing. The last one has the name and cpus 2 but ends before state, so the object is
    // complete and the attribute fails. In tagged form, a failed object or attribute is followed
    // by a second line about the key.
    const Case cases[] = {
        {"object", Tagged, items + strElem("b") + strElem("x"),
         "ASX_decode: Failed to decode object\nASX_decode: Failed to decode key\n"},
        {"attribute", Tagged, items + strElem("b") + taggedMachine(b) + strElem("x"),
         "ASX_decode: Failed to decode attribute\nASX_decode: Failed to decode key\n"},
        {"next key", Tagged, items + taggedItem(b) + ints({QV_StringType}), "ASX_decode: Failed to decode key\n"},
        {"another entry", Tagged, ints({QV_ContextType, QV_VarAttributedListMAX, QV_StringType}),
         "ASX_decode: Failed to decode QV_VarAttributedListMAX\n"},
        {"locate", Untagged, "", "ASX_decodeFastPath: Failed to decode locate\n"},
        {"refresh mode", Untagged, ints({1}), "ASX_decodeFastPath: Failed to decode refreshRoute\n"},
        {"key", Untagged, ints({1, 1}), "ASX_decodeFastPath: Failed to decode key\n"},
        {"type", Untagged, ints({1, 1}) + strElem("b"), "ASX_decodeFastPath: Failed to decode type\n"},
        {"object", Untagged, ints({1, 1}) + strElem("b") + ints({QV_MachineType}),
         "ASX_decodeFastPath: Failed to decode object\n"},
        {"attribute", Untagged, ints({1, 1}) + strElem("b") + ints({QV_MachineType}) + xstr("b") + ints({2}),
         "ASX_decodeFastPath: Failed to decode attribute\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(formName(k.form)) + " " + k.name);
        MachineSet receiver;
        Cursor c = nullptr;
        // b is a member already, so its key is matched and the failure comes from the piece under
        // test, not from an unknown name.
        receiver.insert_last(*StandInMachine::add("b"), c);
        CaptureScope capture;
        EXPECT_EQ(receive(receiver, k.form, k.bytes), 0);
        EXPECT_EQ(capture.text(), k.printed);
        expectSound(receiver);
        receiver.clearList();
        StandInMachine::forgetAll();
    }
}
