// Machine records: finding them by name, the peer's protocol version, counters.
#include <gtest/gtest.h>

#include "fwork/Machine.h"
#include "fwork/TransActionCounter.h"

namespace {

// A record of its own for each use, so repeated runs start afresh.
Machine* freshMachine(const char* prefix) {
    // One counter serves every prefix and goes up before use, so no two calls in a process add the
    // same number.
    static int serial = 0;
    string name(prefix);
    name += ++serial;
    return Machine::get_machine(name.data());
}

TEST(Machine, ProtocolVersionSteps) {
    struct Step {
        int set;
        int current, last_known;
    } steps[] = {
        {238, 238, 238},
        // -1 marks the protocol attribute and keeps the last known version.
        {-1, -1, 238},
        {200, 200, 200},
        {-1, -1, 200},
        {0, 0, 0},
    };
    // The checks before the loop hold only for a record nobody has set a version on, hence a fresh
    // one.
    Machine* m = freshMachine("version-steps-");
    EXPECT_EQ(m->getLastKnownVersion(), -1) << "nothing learned yet";
    EXPECT_EQ(m->getVersion(), -1);
    EXPECT_FALSE(m->changeBitIsSet(QV_VarProtocol));
    // The rows build on each other: -1 after 238 leaves 238 as the last known version, and -1
    // after 200 leaves 200. Reordering them changes the expected values.
    for (const Step& s : steps) {
        m->setVersion(s.set);
        EXPECT_EQ(m->getVersion(), s.current) << s.set;
        EXPECT_EQ(m->getLastKnownVersion(), s.last_known) << s.set;
        EXPECT_TRUE(m->changeBitIsSet(QV_VarProtocol));
    }
}

TEST(Machine, UnknownVersionOnANewRecordStaysUnknown) {
    Machine* m = freshMachine("version-never-");
    m->setVersion(-1);
    EXPECT_TRUE(m->changeBitIsSet(QV_VarProtocol));
    EXPECT_EQ(m->getLastKnownVersion(), -1);
}

TEST(Machine, OneRecordPerHostWhateverTheSpelling) {
    Machine* m = Machine::get_machine("Node7.example.com");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Machine::get_machine("node7"), m);
    // The domain counts when both names carry one, so node7.other.org must miss although its host
    // part fits; node70 guards against a match on a mere prefix.
    struct Case {
        const char* name;
        bool same;
    } cases[] = {{"node7", true}, {"NODE7.EXAMPLE.COM", true}, {"node7.example.com", true},
                 {"node7.other.org", false}, {"node70", false}, {"", false}};
    for (const Case& c : cases) {
        Machine* found = Machine::find_machine(c.name, 1);
        EXPECT_EQ(found == m, c.same) << c.name;
        if (found) found->rel_ref(nullptr);
    }
    EXPECT_EQ(Machine::get_machine(nullptr), nullptr);
    EXPECT_EQ(Machine::find_machine(nullptr, 1), nullptr);
    // Finding the record under other spellings must not rename it: it keeps the one it was made
    // with.
    EXPECT_STREQ(m->name().data(), "Node7.example.com");
}

TEST(Machine, FindTakesAReferenceForTheCaller) {
    Machine* m = Machine::get_machine("ref-holder");
    int before = m->display_ref();
    Machine* found = Machine::find_machine("ref-holder", 1);
    EXPECT_EQ(found->display_ref(), before + 1);
    found->rel_ref(nullptr);
    EXPECT_EQ(m->display_ref(), before);
}

TEST(TransActionCounter, CountsEachKindApart) {
    TransActionCounter c;
    c.incrData(TOTAL_IN_TRANSACTIONS);
    c.incrData(TOTAL_IN_TRANSACTIONS);
    c.incrData(FAILED_OUT_TRANSACTIONS);
    // 6 and -1 lie just outside the six kinds. Counting them must neither crash nor spill into a
    // neighbouring counter, which the loop below would show.
    c.incrData(static_cast<countType>(6));
    c.incrData(static_cast<countType>(-1));
    long expected[] = {0, 0, 2, 0, 0, 1};
    for (int k = 0; k < TransActionCounter::COUNT_TYPES; ++k)
        EXPECT_EQ(c.getData(static_cast<countType>(k)), expected[k]) << k;
    // Reading a kind out of range gives 0.
    EXPECT_EQ(c.getData(static_cast<countType>(6)), 0);
}

}  // namespace
