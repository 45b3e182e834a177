// A task's CPU assignment: a set of CPU numbers with its count, the MCM ids,
// and its wire form (an ascending list of ints and one MCM int).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/CpuUsage.h"
#include "job/tests/MemoryWire.h"

namespace {

using modeltest::ints;

// Adding a CPU twice is not a refusal: 4, 4, 4 leaves one CPU, a count of 1 and nothing in
// refused.
TEST(CpuUsage, TheCpusAreASetWithItsCount) {
    struct Case {
        const char* name;
        std::vector<int> add;
        std::vector<int> cpus;  // what the usage then holds, ascending
        std::vector<int> refused;
    } cases[] = {
        {"none", {}, {}, {}},
        {"in order", {0, 1, 2}, {0, 1, 2}, {}},
        {"out of order", {7, 3, 5}, {3, 5, 7}, {}},
        {"twice", {4, 4, 4}, {4}, {}},
        {"a negative number", {-1, 2}, {2}, {-1}},
        {"the largest number and one past it", {CpuUsage::MaxCpu, CpuUsage::MaxCpu + 1}, {CpuUsage::MaxCpu},
         {CpuUsage::MaxCpu + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CpuUsage u;
        std::vector<int> refused;
        for (int cpu : c.add)
            if (!u.addCpu(cpu)) refused.push_back(cpu);
        EXPECT_EQ(u.cpus(), c.cpus);
        EXPECT_EQ(u.cpuCount(), static_cast<int>(c.cpus.size()));
        // The count is compared with the bits as well as with the list, so a repeat that raised
        // the count without setting a new bit would show here.
        EXPECT_EQ(u.cpuBArray().ones(), u.cpuCount());
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(CpuUsage, ABitSetGivesTheCpusAndAnAssignmentTakesThemAndTheMcms) {
    BitArray set;
    for (int c : {2, 9, 10}) set.set(c);
    CpuUsage from(set);
    EXPECT_EQ(from.cpus(), (std::vector<int>{2, 9, 10}));
    EXPECT_EQ(from.cpuCount(), 3);
    from.mcm(4);

    auto* to = new CpuUsage();
    // CPU 1 is there to show that assignment replaces the set: it must be gone afterwards, not
    // merged with 2, 9 and 10.
    to->addCpu(1);
    to->get_ref("test");
    *to = from;
    EXPECT_EQ(to->cpus(), (std::vector<int>{2, 9, 10}));
    EXPECT_EQ(to->cpuCount(), 3);
    EXPECT_EQ(to->mcm(), 4);
    // The target holds one reference and the source none, so an assignment that copied the count
    // would turn this 1 into 0.
    EXPECT_EQ(to->display_ref(), 1);  // its own count stays
    EXPECT_EQ(from.display_ref(), 0);

    to->clearCpus();
    EXPECT_EQ(to->cpuCount(), 0);
    EXPECT_TRUE(to->cpuBArray().empty());
    to->cpuBArray(set);
    EXPECT_EQ(to->cpuCount(), 3);
    // This gives back the only reference, so the object must not be used after it.
    EXPECT_EQ(to->rel_ref("test"), 0);
}

TEST(CpuUsage, TheMcmIsTheFirstIdOrMinusOne) {
    CpuUsage u;
    EXPECT_EQ(u.mcm(), -1);
    EXPECT_EQ(u.mcmIds().size(), 0);
    u.mcm(3);
    EXPECT_EQ(u.mcm(), 3);
    ASSERT_EQ(u.mcmIds().size(), 1);
    Vector<int> two(0, 5);
    // 6 goes in before 2 to show that mcm() returns the first id in insertion order, not the
    // smallest.
    two.insert(6);
    two.insert(2);
    u.mcmIds(two);
    EXPECT_EQ(u.mcm(), 6);
    EXPECT_EQ(u.mcmIds().size(), 2);
    // Setting -1 empties the id list; it is not stored as an id.
    u.mcm(-1);
    EXPECT_EQ(u.mcmIds().size(), 0);
    EXPECT_EQ(u.mcm(), -1);
}

// What goes out: the CPUs ascending whatever order they came in, once each.
TEST(CpuUsage, TheWireCarriesTheCpusAscendingAndOneMcm) {
    CpuUsage u;
    for (int c : {5, 0, 2, 2}) u.addCpu(c);
    u.mcm(1);

    modeltest::MemoryWire tagged;
    ASSERT_TRUE(u.route(*tagged.out));
    tagged.reader();
    // The tagged form names each entry and its type: 5, 0, 2, 2 becomes a count of 3 followed by
    // 0, 2, 5, then the MCM entry with 1 and a closing 0.
    EXPECT_EQ(tagged.body(), ints({QV_CpuUsageType, QV_VarCpuUsageCpus, QV_ArrayType, QV_IntegerType, 3, 0, 2, 5,
                                   QV_VarCpuUsageMcm, QV_IntegerType, 1, 0}));

    modeltest::MemoryWire fast;
    ASSERT_TRUE(u.routeFastPath(*fast.out));
    fast.reader();
    // The fast path has no entry ids: count 3, a 5, the CPUs 0, 2, 5 and the MCM 1. The first 5 is
    // not a CPU, as the empty usage below writes it too.
    EXPECT_EQ(fast.body(), ints({3, 5, 0, 2, 5, 1}));

    CpuUsage none;
    modeltest::MemoryWire empty;
    ASSERT_TRUE(none.routeFastPath(*empty.out));
    empty.reader();
    // A usage without an MCM still writes the field, as -1.
    EXPECT_EQ(empty.body(), ints({0, 5, -1}));
}

// What comes in: a list in any order, repeats folded; a CPU number the set
// cannot hold fails the decode and leaves the usage as it was.
TEST(CpuUsage, APeersListIsTakenAsASetAndANumberOutOfRangeIsRefused) {
    // For refused lists, cpus is what the fast path target must still hold: the 8 it was given
    // beforehand.
    struct Case {
        const char* name;
        std::vector<int> list;
        int mcm;
        bool ok;
        std::vector<int> cpus;
    } cases[] = {
        {"empty, no MCM", {}, -1, true, {}},
        {"out of order with a repeat", {3, 1, 3}, 2, true, {1, 3}},
        {"the largest number", {CpuUsage::MaxCpu}, 0, true, {CpuUsage::MaxCpu}},
        {"one past the largest", {0, CpuUsage::MaxCpu + 1}, 0, false, {8}},
        {"a negative number", {-4}, 0, false, {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string items;
        for (int cpu : c.list) items += ints({cpu});
        const int n = static_cast<int>(c.list.size());

        Element* got = nullptr;
        modeltest::RawRecord tagged(ints({QV_CpuUsageType, QV_VarCpuUsageCpus, QV_ArrayType, QV_IntegerType, n}) +
                                    items + ints({QV_VarCpuUsageMcm, QV_IntegerType, c.mcm, 0}));
        EXPECT_EQ(Element::route_decode(tagged.stream(), got) != 0, c.ok);
        if (c.ok) {
            auto* u = dynamic_cast<CpuUsage*>(got);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->cpus(), c.cpus);
            EXPECT_EQ(u->cpuCount(), static_cast<int>(c.cpus.size()));
            EXPECT_EQ(u->mcm(), c.mcm);
            Element::discard(got);
        } else {
            // A failed tagged decode hands back no element, so there is nothing to discard.
            EXPECT_EQ(got, nullptr);
        }

        CpuUsage into;
        // CPU 8 separates the two outcomes: the list 3, 1, 3 must replace it with 1, 3, while a
        // refused list must leave it alone, even when a valid 0 comes before the number out of
        // range.
        into.addCpu(8);
        modeltest::RawRecord fast(ints({n, 5}) + items + ints({c.mcm}));
        EXPECT_EQ(into.routeFastPath(fast.stream()) != 0, c.ok);
        EXPECT_EQ(into.cpus(), c.cpus);
        EXPECT_EQ(into.cpuCount(), static_cast<int>(c.cpus.size()));
        if (c.ok) {
            // An incoming -1 means no MCM and gives an empty id list, whereas 0 is a real id and
            // gives one entry.
            EXPECT_EQ(into.mcmIds().size(), c.mcm == -1 ? 0 : 1);
        }
    }
}

}  // namespace
