// The machine router: what it selects, and its wire form written and read
// back over a memory stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/MachineRouter.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"

namespace {

// Goes through each entry's C string, so the results can be compared with plain std::string lists
// and stay valid after the router they came from is gone.
std::vector<std::string> names(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& n : v) out.emplace_back(n.data());
    return out;
}

// Holds copies only, because the decoding router is destroyed before roundTrip returns. ok stays
// false if route_machines refuses the input.
struct Decoded {
    bool ok = false;
    bool all = false;
    std::vector<std::string> machines;
    std::vector<std::string> groups;
};

// Encodes r through the filter and decodes into a fresh router without one, so a name missing from
// the result was held back on the encoding side.
Decoded roundTrip(MachineRouter& r, const std::function<int(Element*)>& filter = nullptr) {
    datum d{};
    Decoded out;
    {
        QvStream s(&d, XDR_ENCODE);
        EXPECT_TRUE(r.route_machines(s, filter));
        // Has to come before the second stream is opened, which reads the same datum.
        s.xdrbuf_flush();
    }
    {
        QvStream s(&d, XDR_DECODE);
        MachineRouter back;
        out.ok = back.route_machines(s) != 0;
        out.all = back.decodedRouteAll();
        out.machines = names(back.machineNames());
        out.groups = names(back.groupNames());
        // The decoded records and their names run in parallel: each name read back has one entry
        // in the record list, for machines and groups alike.
        EXPECT_EQ(back.machines().size(), back.machineNames().size());
        EXPECT_EQ(back.groups().size(), back.groupNames().size());
    }
    // The buffer belongs to the caller once encoding is done. It is freed after the block above,
    // since the decoding stream reads from it.
    std::free(d.dptr);
    return out;
}

class Router : public testing::Test {
protected:
    void SetUp() override {
        a_ = QvMachine::get_machine("mr-a.example");
        b_ = QvMachine::get_machine("mr-b.example");
        g_ = new QvMachineGroup("mr-group");
        // The fixture keeps its own reference on each group, so a router letting go of a group
        // cannot end it during a test. TearDown releases under the same tag.
        g_->get_ref("test");
        other_ = new QvMachineGroup("mr-other");
        other_->get_ref("test");
    }
    void TearDown() override {
        g_->rel_ref("test");
        other_->rel_ref("test");
    }
    QvMachine* a_ = nullptr;
    QvMachine* b_ = nullptr;
    QvMachineGroup* g_ = nullptr;
    QvMachineGroup* other_ = nullptr;
};

TEST_F(Router, SelectsWhatWasAdded) {
    MachineRouter r;
    r.addHost("mr-a.example");
    r.addMachineGroup(g_);
    // Neither a machine nor a group. The router passes such an element even with route-all off and
    // nothing added for it.
    Element* number = Element::allocate_int(3);
    const struct {
        const char* what;
        Element* e;
        bool route_all;
        int selected;
    } cases[] = {
        {"a named machine", a_, false, 1},  {"another machine", b_, false, 0},
        {"an added group", g_, false, 1},   {"another group", other_, false, 0},
        {"any other element", number, false, 1}, {"route-all: every machine", b_, true, 1},
        {"route-all: every group", other_, true, 1}, {"nothing", nullptr, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each row, so rows do not depend on their order. b_ gives 0 with the flag
        // off and 1 with it on, while null gives 0 even with it on.
        r.routeAll(c.route_all);
        EXPECT_EQ(r.enableRoute(c.e), c.selected);
    }
    Element::discard(number);
}

TEST_F(Router, WireFormCarriesTheSelectionInOrder) {
    MachineRouter r;
    r.addHost("mr-b.example");
    r.addHost("mr-a.example");
    r.addHost("mr-b.example");  // once
    r.addHost("mr-none.example");  // no record: not written
    r.addMachineGroup(g_);
    r.addMachineGroup(g_);
    // Four addHost calls leave three hosts: the repeated mr-b is dropped, but mr-none counts
    // although it has no record. That is why three hosts here become two machines on the wire.
    EXPECT_EQ(r.hostCount(), 3);
    EXPECT_EQ(r.groupCount(), 1);

    Decoded d = roundTrip(r);
    ASSERT_TRUE(d.ok);
    EXPECT_FALSE(d.all);
    // Insertion order, not name order: mr-b was added first, and its second addHost did not move
    // it.
    EXPECT_EQ(d.machines, (std::vector<std::string>{"mr-b.example", "mr-a.example"}));
    EXPECT_EQ(d.groups, (std::vector<std::string>{"mr-group"}));

    // The caller's filter has the last word on every candidate.
    d = roundTrip(r, [&](Element* e) { return e == a_ ? 0 : 1; });
    EXPECT_EQ(d.machines, (std::vector<std::string>{"mr-b.example"}));
    EXPECT_EQ(d.groups, (std::vector<std::string>{"mr-group"}));

    // Route-all: the table's machines in name order, as the filter allows.
    r.routeAll(true);
    // The filter names the fixture's records because the machine table is shared by the whole
    // process and may hold machines from other tests. mr-a now comes first although mr-b was added
    // before it.
    d = roundTrip(r, [&](Element* e) { return e == a_ || e == b_ || e == g_ ? 1 : 0; });
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.all);
    EXPECT_EQ(d.machines, (std::vector<std::string>{"mr-a.example", "mr-b.example"}));
}

TEST_F(Router, AnAnswerCutShortDoesNotDecode) {
    // The integers follow the wire order: route-all flag, machine count, then group count. {0, 2}
    // promises two machines and ends, {0, 0} ends where the group count is due, and {0, 0, 1}
    // promises a group that does not follow.
    const struct {
        const char* what;
        std::vector<int> ints;
    } cases[] = {
        {"more machines than it holds", {0, 2}},
        {"no group count", {0, 0}},
        {"a negative count", {0, -1, 0}},
        {"more groups than it holds", {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        datum d{};
        {
            QvStream s(&d, XDR_ENCODE);
            for (int v : c.ints) ASSERT_TRUE(s.route(v));
            s.xdrbuf_flush();
        }
        QvStream s(&d, XDR_DECODE);
        MachineRouter back;
        EXPECT_FALSE(back.route_machines(s));
        std::free(d.dptr);
    }
}

}  // namespace
