// Resource amounts over shared virtual spaces: the text form, the fit test,
// the real and virtual changes and the requirements.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/ResourceAmount.h"

namespace {

// Spaces 0..n-1, space i in slot i.
VirtualSpaces spacesOf(int n, int current, int last) {
    // Current and last bound the range of spaces that the amounts look at by default; the tests
    // move these two to change what is read.
    VirtualSpaces vs;
    for (int i = 0; i < n; ++i) vs.addVirtualSpace(100 * i);
    vs.setCurrentVirtualSpace(current);
    vs.setLastInterferingVirtualSpace(last);
    return vs;
}

// In the text form, the number after V is the space's map entry and not its position, which is why
// a negative entry prints as V-1.
std::string text(const ResourceAmount<int>& a) { return std::string(String(a).data()); }

// Each case runs its action on a new amount and compares the whole text, so a change to a field
// that should have stayed put shows up too.
TEST(ResourceAmount, OperationsAsATable) {
    struct Case {
        const char* what;
        int spaces, current, last;
        _amount_connotation c;
        std::function<void(ResourceAmount<int>&, VirtualSpaces&)> act;
        const char* text;
    } cases[] = {
        {"the text form", 2, 0, 1, USED_CONNOTATION,
         [](ResourceAmount<int>& a, VirtualSpaces&) {
             // setReal() fills the virtual spaces as well, giving 8 and 8. The decrease over the
             // range 1 to 1 then takes 2 from V1 alone.
             a.setReal(8);
             a.increaseRequirement(2);
             a.decreaseVirtual(2, 1, 1);
         },
         "cVS:0 Real:8 Req:2 V0:8 V1:6"},
        {"increaseReal with last space -1 changes only the real amount", 2, 0, 1, FREE_CONNOTATION,
         [](ResourceAmount<int>& a, VirtualSpaces&) {
             a.setReal(4);
             a.increaseReal(3, -1);
         },
         "cVS:0 Real:7 Req:0 V0:4 V1:4"},
        {"resetVirtual(0) copies the real amount, a later space its predecessor", 3, 0, 2, FREE_CONNOTATION,
         [](ResourceAmount<int>& a, VirtualSpaces&) {
             // All spaces start at 5 and fall to 3, and the real amount rises alone to 6.
             // Resetting space 0 copies that 6; resetting space 2 copies V1, which is still 3.
             a.setReal(5);
             a.decreaseVirtual(2, 0, 2);
             a.increaseReal(1, -1);
             a.resetVirtual(0);
             a.resetVirtual(2);
         },
         "cVS:0 Real:6 Req:0 V0:6 V1:3 V2:3"},
        {"a negative requirement changes nothing", 2, 0, 1, USED_CONNOTATION,
         [](ResourceAmount<int>& a, VirtualSpaces&) {
             a.setReal(1);
             a.decreaseRequirement(3);
             a.increaseVirtualResourcesByRequirements();
             a.decreaseVirtualResourcesByRequirements();
             a.increaseRealResourcesByRequirements();
             a.decreaseRealResourcesByRequirements();
         },
         "cVS:0 Real:1 Req:-3 V0:1 V1:1"},
        {"requirements taken by connotation", 2, 1, 1, USED_CONNOTATION,
         [](ResourceAmount<int>& a, VirtualSpaces&) {
             // V1 goes from 1 to 3 in the used step. The free step then takes 2 from the real
             // amount and from both spaces: real and V0 end at -1, V1 at 1.
             a.setReal(1, 1);
             a.increaseRequirement(2);
             a.decreaseVirtualResourcesByRequirements();  // used: the current space rises
             a.setAmountConnotation(FREE_CONNOTATION);
             a.decreaseRealResourcesByRequirements();  // free: the real amount and spaces 0..1 fall
         },
         "cVS:1 Real:-1 Req:2 V0:-1 V1:1"},
        {"a space whose map entry is negative reads the first slot", 2, 0, 1, USED_CONNOTATION,
         [](ResourceAmount<int>& a, VirtualSpaces& vs) {
             a.setReal(9, 0);
             vs.setMap(1, -1);
             a.increaseVirtual(5, 1, 1);  // no slot to change
         },
         "cVS:0 Real:9 Req:0 V0:9 V-1:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualSpaces vs = spacesOf(c.spaces, c.current, c.last);
        // The amount refers to vs and keeps no copy of it, so vs has to outlive it, and the action
        // can still alter the map.
        ResourceAmount<int> a(vs, c.c);
        c.act(a, vs);
        EXPECT_EQ(text(a), c.text);
    }
}

// A free amount fits while value minus request stays at or above the limit: 3 - 3 = 0 passes, 2 -
// 3 = -1 does not. A used amount fits while the sum stays at or below it: 3 + 2 = 5 passes a limit
// of 5, 4 + 2 = 6 does not. The failed field names the first space that does not fit, or -1.
TEST(ResourceAmount, FitTestWalksTheInterferingSpacesWithTheWorseValue) {
    struct Case {
        const char* what;
        _amount_connotation c;
        int values[3];
        int current, last, amount, limit;
        bool fits;
        int failed;
    } cases[] = {
        {"free, 3 of 4 against 0", FREE_CONNOTATION, {4, 5, 3}, 0, 2, 3, 0, true, -1},
        {"free, a later space holds 2", FREE_CONNOTATION, {4, 5, 2}, 0, 2, 3, 0, false, 2},
        {"free, the current space does not fit", FREE_CONNOTATION, {2, 9, 9}, 0, 2, 3, 0, false, 0},
        {"free, the space past the last interfering one is not read", FREE_CONNOTATION, {4, 1, 1}, 0, 0, 3, 0, true,
         -1},
        {"used, 2 more to a limit of 5", USED_CONNOTATION, {1, 3, 2}, 0, 2, 2, 5, true, -1},
        {"used, a later space holds 4", USED_CONNOTATION, {1, 4, 0}, 0, 2, 2, 5, false, 1},
        {"used, from the current space 1", USED_CONNOTATION, {9, 1, 3}, 1, 2, 2, 5, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualSpaces vs = spacesOf(3, c.current, c.last);
        ResourceAmount<int> a(vs, c.c);
        for (int s = 0; s < 3; ++s) a.increaseVirtual(c.values[s], s, s);
        // No case expects 7, so the check below also proves that a successful test writes -1.
        int failed = 7;
        EXPECT_EQ(a.testVirtual(c.amount, c.limit, failed), c.fits);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(a.testVirtual(c.amount, c.limit), c.fits);
    }
}

TEST(ResourceAmount, OverSeveralSpacesTheWorseValueCounts) {
    VirtualSpaces vs = spacesOf(3, 0, 2);
    ResourceAmount<int> free_amount(vs, FREE_CONNOTATION), used(vs, USED_CONNOTATION);
    // Both amounts hold 5, 1, 5. The worse value is the smallest for a free amount and the largest
    // for a used one, hence 1 and 5.
    for (ResourceAmount<int>* a : {&free_amount, &used})
        for (int s = 0; s < 3; ++s) a->increaseVirtual(s == 1 ? 1 : 5, s, s);
    EXPECT_EQ(free_amount.getVirtual(), 1);
    EXPECT_EQ(used.getVirtual(), 5);
    EXPECT_EQ(free_amount.getVirtual(2, 2), 5);
    // The range shrinks to space 0, so the 1 in space 1 no longer counts.
    vs.setLastInterferingVirtualSpace(0);
    EXPECT_EQ(free_amount.getVirtual(), 5);
    EXPECT_EQ(free_amount.getBoundedAmountRequirement(), 0);
    // A copy follows the same spaces.
    ResourceAmount<int> copy(free_amount);
    vs.setCurrentVirtualSpace(1);
    vs.setLastInterferingVirtualSpace(1);
    EXPECT_EQ(copy.getVirtual(), 1);
}

TEST(ResourceAmountDiscrete, SetsPerSlot) {
    VirtualSpaces vs = spacesOf(2, 0, 1);
    // With a negative map entry, space 1 reads the first slot, so the set stored through space 0
    // comes back for it.
    vs.setMap(1, -1);
    ResourceAmountDiscrete d(vs);
    BitArray a;
    a.set(3);
    d.setVirtual(0, a);
    EXPECT_EQ(string(d.getVirtual(1)), "3");
    EXPECT_TRUE(d.getReal().empty());
}

}  // namespace
