/*
 * Exercises the RefCount base class through two subclasses: one counts its destructions, the other
 * overrides lastReferenceGone() so that it outlives the last release. A new object starts at zero
 * references, get_ref() and rel_ref() return the count after the change, and reaching zero
 * triggers the hook. The remaining tests cover copying, eight threads sharing one object, and a
 * release without a matching get_ref().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/RefCount.h"

namespace {

struct Tracked : RefCount {
    explicit Tracked(std::atomic<int>& d) : deaths(d) {}
    ~Tracked() override { ++deaths; }
    // A reference to a counter outside the object, because the tests read it after the object is
    // gone.
    std::atomic<int>& deaths;
};

// A holder that decides itself what the last release does.
struct Pooled : RefCount {
    int returned = 0;

protected:
    void lastReferenceGone() override { ++returned; }
};

TEST(RefCount, LastReleaseDestroysTheObject) {
    std::atomic<int> deaths{0};
    auto* t = new Tracked(deaths);
    EXPECT_EQ(t->display_ref(), 0);
    EXPECT_EQ(t->get_ref("test"), 1);
    EXPECT_EQ(t->get_ref(nullptr), 2);
    EXPECT_EQ(t->display_ref(), 2);
    EXPECT_EQ(t->rel_ref("test"), 1);
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(t->rel_ref(nullptr), 0);
    EXPECT_EQ(deaths, 1);
}

TEST(RefCount, SubclassDecidesWhatZeroMeans) {
    // Lives on the stack, which works only because the override replaces the default destruction
    // at zero.
    Pooled p;
    p.get_ref();
    EXPECT_EQ(p.rel_ref(), 0);
    EXPECT_EQ(p.returned, 1);
    EXPECT_EQ(p.get_ref(), 1);  // still alive and usable
    EXPECT_EQ(p.rel_ref(), 0);
    EXPECT_EQ(p.returned, 2);
}

TEST(RefCount, CopyStartsUnreferenced) {
    Pooled a;
    a.get_ref();
    a.get_ref();
    Pooled b(a);
    EXPECT_EQ(b.display_ref(), 0);
    b = a;
    EXPECT_EQ(b.display_ref(), 0);
    EXPECT_EQ(a.display_ref(), 2);
    a.rel_ref();
    a.rel_ref();
}

TEST(RefCount, ConcurrentHoldersDestroyOnce) {
    std::atomic<int> deaths{0};
    auto* t = new Tracked(deaths);
    // This reference keeps the count at 1 or more while the workers run 8 * 2000 get/release
    // pairs, so none of them can bring it to zero.
    t->get_ref("owner");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([t] {
            for (int j = 0; j < 2000; ++j) {
                t->get_ref("worker");
                t->rel_ref("worker");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->display_ref(), 1);
    EXPECT_EQ(deaths, 0);
    t->rel_ref("owner");
    EXPECT_EQ(deaths, 1);
}

TEST(RefCountDeathTest, ReleaseBelowZeroAborts) {
    // The threadsafe style starts the test binary anew for the death test instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pooled p;
    EXPECT_DEATH(p.rel_ref("unbalanced"), "");
}

}  // namespace
