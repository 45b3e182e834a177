#include "thread/BTreePath.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Job {
    const char* id;
};

int jobIdCompare(void* element, void* key) { return strcmp(static_cast<Job*>(element)->id, static_cast<const char*>(key)); }

TEST(BTreePath, OwnsItsLockAndWalksTypedElements) {
    BTree tree(jobIdCompare);
    Job a{"a"}, b{"b"};
    {
        BTreePath<Job, char> path(tree);
        EXPECT_EQ(path._current_level.size(), 0);
        EXPECT_EQ(path._current_level.capacity(), 0);
        path.lock.p();  // a free lock: taken at once
        path.lock.v();
        for (Job* j : {&b, &a}) {
            ASSERT_EQ(path.locate_value(path._current_level, j->id), nullptr);
            ASSERT_EQ(path.insert_element(path._current_level, j), 1);
        }
        EXPECT_EQ(path.locate_first(path._current_level), &a);
        EXPECT_EQ(path.locate_next(path._current_level), &b);
        EXPECT_EQ(path.locate_value(path._current_level, "b"), &b);
    }
    // The tree and its elements outlive the path; the path's lock and vector
    // are gone with it (the leak checker sees to that).
    EXPECT_EQ(tree.count(), 2);
}

}  // namespace
