// AttributeTable look-ups by number on a sparse table: numbers in a few far
// apart blocks, as a class whose bases declare their own block has them.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>

#include "element_streams.h"
#include "sample_objects.h"

using namespace sdotest;

namespace {

// Clusters of neighbouring numbers in three blocks far apart, and a few
// numbers on their own.
constexpr int kNumbers[] = {
    QV_VarJobORIGIN + 1,   QV_VarJobORIGIN + 2,   QV_VarJobORIGIN + 3,   QV_VarJobORIGIN + 4,
    QV_VarJobORIGIN + 5,   QV_VarJobORIGIN + 6,   QV_VarJobORIGIN + 7,   QV_VarJobORIGIN + 8,
    QV_VarJobORIGIN + 9,   QV_VarJobORIGIN + 10,  QV_VarJobORIGIN + 11,  QV_VarJobORIGIN + 12,
    QV_VarJobORIGIN + 40,  QV_VarJobORIGIN + 41,  QV_VarJobORIGIN + 64,  QV_VarJobORIGIN + 128,
    QV_VarStepORIGIN + 1,  QV_VarStepORIGIN + 2,  QV_VarStepORIGIN + 3,  QV_VarStepORIGIN + 4,
    QV_VarStepORIGIN + 5,  QV_VarStepORIGIN + 6,  QV_VarStepORIGIN + 7,  QV_VarStepORIGIN + 8,
    QV_VarStepORIGIN + 16, QV_VarStepORIGIN + 32, QV_VarStepORIGIN + 33, QV_VarStepORIGIN + 99,
    QV_VarNodeORIGIN + 1,  QV_VarNodeORIGIN + 2,  QV_VarNodeORIGIN + 3,  QV_VarNodeORIGIN + 17,
    QV_VarNodeORIGIN + 18, QV_VarNodeORIGIN + 19, QV_VarNodeORIGIN + 20, QV_VarNodeORIGIN + 21,
    1,                     2,                     1 << 20,               (1 << 20) + 1,
    INT_MAX - 1,
};
// Ties the parts together: an index below kCount picks a number, its name, its slot in values and
// its pair of accessors.
constexpr size_t kCount = sizeof kNumbers / sizeof kNumbers[0];

// Built once and deliberately left allocated. The table's entries are compared against these names
// and are static themselves, so the character pointers must stay valid until the process ends.
const char* nameOf(size_t i) {
    static const std::string* names = [] {
        auto* n = new std::string[kCount];
        for (size_t k = 0; k < kCount; ++k) n[k] = "value" + std::to_string(k);
        return n;
    }();
    return names[i].c_str();
}

// A class with one int per entry of kNumbers. The accessors are templates over the index, so each
// entry has functions of its own, and a look-up that returned the wrong entry would write to the
// wrong slot.
class Spread : public Context {
public:
    QV_Type sub_type() const override { return QV_JobType; }
    static const AttributeTable& table() {
        // Made on the first call and shared by the objects of this class.
        static const AttributeTable t = make(std::make_index_sequence<kCount>{});
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }

    template <size_t I>
    Element* get() const {
        return Element::allocate_int(values[I]);
    }
    template <size_t I>
    int set(Element* e) {
        return e->to_int(values[I]);
    }

    // Starts at zero, a value the round trip doesn't send, so an entry that wasn't decoded is
    // noticed.
    int values[kCount] = {};

private:
    template <size_t... I>
    static AttributeTable make(std::index_sequence<I...>) {
        // The pack expands to one attr per index, in the order of kNumbers.
        return AttributeTable::of<Spread, Context>(
            attr<&Spread::get<I>, &Spread::set<I>>(spec(kNumbers[I]), nameOf(I))...);
    }
};

TEST(AttributeTable, ASparseTableFindsEachNumberAndNoOther) {
    const AttributeTable& t = Spread::table();
    std::set<int> present;
    for (size_t i = 0; i < kCount; ++i) {
        const Attribute* a = t.find(spec(kNumbers[i]));
        ASSERT_NE(a, nullptr) << kNumbers[i];
        EXPECT_EQ(a->number, kNumbers[i]);
        EXPECT_STREQ(a->name, nameOf(i));
        // Look-up by name must lead to the same entry object as look-up by number, not just to an
        // equal one.
        EXPECT_EQ(t.find(nameOf(i)), a);
        present.insert(kNumbers[i]);
    }
    // The neighbours of each number, and numbers far outside every block.
    std::set<int> absent = {0, -1, INT_MIN, INT_MAX, QV_VarJobORIGIN, QV_VarStepORIGIN + 100, 3};
    // The test on INT_MAX keeps n + 1 from overflowing. The largest number in the table is INT_MAX
    // - 1, whose upper neighbour INT_MAX can still be formed.
    for (int n : kNumbers)
        for (int d : {-1, 1})
            if (n != INT_MAX || d < 0) absent.insert(n + d);
    for (int n : absent) {
        // Inside a cluster the neighbours are entries themselves: for QV_VarJobORIGIN + 2 both + 1
        // and + 3 exist, so they have to be passed over.
        if (present.count(n)) continue;
        EXPECT_EQ(t.find(spec(n)), nullptr) << n;
    }
}

// Decoding finds each entry by its number: every value lands in its own member.
TEST(AttributeTable, ASparseTableRoundTripsEveryEntry) {
    Spread out;
    // Gives 3, 10, 17 and so on: no two entries share a value and none is 0, so swapped and
    // missing entries both show.
    for (size_t i = 0; i < kCount; ++i) out.values[i] = static_cast<int>(i * 7 + 3);
    MemoryWire w;
    ASSERT_TRUE(out.route_payload(*w.out));
    Spread in;
    ASSERT_TRUE(in.route_payload(w.reader()));
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(in.values[i], out.values[i]) << kNumbers[i];
}

}  // namespace
