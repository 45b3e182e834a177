/*
 * Checks a doubly linked list that is walked through a cursor, either one the caller holds or one
 * the list keeps itself. A null cursor stands before the first link; next moves it forward and
 * leaves it on the last link when nothing follows. An insertion puts the cursor on the new link,
 * and a deletion at the cursor steps it back so that the walk goes on with the follower. The list
 * frees its links only, and the elements belong to the tests.
 */
#include "util/UiList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Item {
    std::string name;
};

// The elements a fresh walk with a caller's cursor yields.
std::vector<std::string> walk(UiList<Item>& list) {
    std::vector<std::string> out;
    // Null starts the walk before the first link. A null element would end it early, because null
    // also marks the end.
    UiLink<Item>* cursor = nullptr;
    while (Item* item = list.next(cursor)) out.push_back(item->name);
    return out;
}

std::string nameAt(UiLink<Item>* cursor) { return cursor == nullptr ? "(null)" : cursor->elem->name; }

class ListTest : public ::testing::Test {
protected:
    Item a{"a"}, b{"b"}, c{"c"};
    UiList<Item> list;
    UiLink<Item>* cursor = nullptr;

    // Leaves cursor on the link of c, the last one inserted.
    void fill() {
        for (Item* i : {&a, &b, &c}) list.insert_last(i, cursor);
    }
};

TEST_F(ListTest, EmptyListAnswersNull) {
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.next(cursor), nullptr);
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.delete_last(), nullptr);
    EXPECT_EQ(list.delete_elem(&a, cursor), nullptr);
    // Returns nothing, so what counts is that a null cursor on an empty list is accepted and the
    // count stays 0.
    list.delete_next(cursor);
    EXPECT_EQ(list.count(), 0);
}

TEST_F(ListTest, OwnCursorStandsOnTheLastInsertion) {
    list.insert_last(&a);
    list.insert_last(&b);
    EXPECT_EQ(list.get_cur()->elem, &b);
    // b is last, so there is no follower; the cursor stays on b and does not wrap round to a.
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.get_cur()->elem, &b);
    // get_cur gives a reference, so this assignment rewinds the list's own cursor to before the
    // first link.
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.next(), &b);
    EXPECT_EQ(list.next(), nullptr);

    list.insert_first(&c);
    EXPECT_EQ(list.get_cur()->elem, &c);
    EXPECT_EQ(walk(list), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.firstLink()->previous, nullptr);
    EXPECT_EQ(list.lastLink()->next, nullptr);
}

TEST_F(ListTest, DeleteNextRemovesAtTheCursorAndStepsBack) {
    struct Case {
        int position;  // 0-based link the cursor stands on
        std::vector<std::string> left;
        std::string cursorAfter;
        std::string following;  // what next() gives afterwards
    };
    // On a there is no link to step back to, so the cursor becomes null and next gives b, the new
    // first element. On b it steps back to a and next gives c. On c it steps back to b, which is
    // now the last link.
    const Case cases[] = {
        {0, {"b", "c"}, "(null)", "b"},
        {1, {"a", "c"}, "a", "c"},
        {2, {"a", "b"}, "b", "(null)"},
    };
    for (const Case& k : cases) {
        UiList<Item> l;
        UiLink<Item>* cur = nullptr;
        for (Item* i : {&a, &b, &c}) l.insert_last(i, cur);
        // The insertions left cur on c. From null, position + 1 steps land on the wanted link.
        cur = nullptr;
        for (int i = 0; i <= k.position; ++i) l.next(cur);
        l.delete_next(cur);
        EXPECT_EQ(walk(l), k.left) << "position " << k.position;
        EXPECT_EQ(nameAt(cur), k.cursorAfter) << "position " << k.position;
        Item* following = l.next(cur);
        EXPECT_EQ(following ? following->name : "(null)", k.following) << "position " << k.position;
        EXPECT_EQ(l.count(), 2);
        if (following) {
            // After position 0 two links lie ahead, b and then c; after position 1 only c did, so
            // the walk is over.
            EXPECT_EQ(l.next(cur), k.position == 0 ? &c : nullptr);
        }
    }
}

TEST_F(ListTest, DeleteNextOnTheOnlyLinkEmptiesTheList) {
    list.insert_last(&a, cursor);
    list.delete_next(cursor);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(list.count(), 0);
    // Both ends must be cleared with the only link, or a later walk would start on a freed one.
    EXPECT_EQ(list.firstLink(), nullptr);
    EXPECT_EQ(list.lastLink(), nullptr);
    EXPECT_EQ(list.next(cursor), nullptr);
}

TEST_F(ListTest, WalkRemovingAsItGoes) {
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < 10; ++i) {
        items.push_back(std::make_unique<Item>(Item{std::to_string(i)}));
        list.insert_last(items.back().get());
    }
    UiLink<Item>* cur = nullptr;
    while (Item* item = list.next(cur)) {
        // No special care is needed after the removal, because the cursor has stepped back and
        // next gives the follower. Of 0 to 9, those with remainder 1 stay: 1, 4 and 7.
        if (std::stoi(item->name) % 3 != 1) list.delete_next(cur);
    }
    EXPECT_EQ(walk(list), (std::vector<std::string>{"1", "4", "7"}));
    EXPECT_EQ(list.count(), 3);
}

TEST_F(ListTest, DeleteElem) {
    fill();
    Item other{"x"};
    EXPECT_EQ(list.delete_elem(&other, cursor), nullptr);
    EXPECT_EQ(nameAt(cursor), "c");  // the last link examined
    EXPECT_EQ(walk(list), (std::vector<std::string>{"a", "b", "c"}));

    EXPECT_EQ(list.delete_elem(&b, cursor), &b);
    // The cursor steps back from the removed link, just as it does in delete_next.
    EXPECT_EQ(nameAt(cursor), "a");
    EXPECT_EQ(walk(list), (std::vector<std::string>{"a", "c"}));

    // A null element ends the search.
    UiList<Item> gap;
    gap.insert_last(&a);
    gap.insert_last(nullptr);
    gap.insert_last(&c);
    UiLink<Item>* cur = nullptr;
    // The search stops at the null element before it reaches c, so nothing is removed and the
    // cursor stays on the link that holds null.
    EXPECT_EQ(gap.delete_elem(&c, cur), nullptr);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->elem, nullptr);
    EXPECT_EQ(gap.count(), 3);
    // The search begins at the front wherever the cursor stands: cur is already past a, and a is
    // still found.
    EXPECT_EQ(gap.delete_elem(&a, cur), &a);
    EXPECT_EQ(gap.count(), 2);
}

TEST_F(ListTest, DeleteFirstAndLast) {
    fill();
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.delete_last(), &c);
    EXPECT_EQ(walk(list), (std::vector<std::string>{"b"}));
    // A single link is both first and last, so removing it must clear both ends. The insertion at
    // the end shows that the emptied list can be filled again.
    EXPECT_EQ(list.firstLink(), list.lastLink());
    EXPECT_EQ(list.delete_last(), &b);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.firstLink(), nullptr);
    EXPECT_EQ(list.lastLink(), nullptr);
    list.insert_last(&a);
    EXPECT_EQ(walk(list), (std::vector<std::string>{"a"}));
}

TEST_F(ListTest, OwnCursorIsNotLeftOnAFreedLink) {
    list.insert_last(&a);
    list.insert_last(&b);  // own cursor on b
    EXPECT_EQ(list.delete_last(), &b);
    EXPECT_EQ(list.next(), nullptr);  // stepped back to a, the last link
    list.insert_last(&c);
    list.get_cur() = list.firstLink();  // on a
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.next(), &c);
    // onC is a copy of the list's own cursor, so delete_next adjusts only this copy through its
    // argument. The list must move its own cursor off the link as well, or the following next
    // would read freed memory.
    UiLink<Item>* onC = list.get_cur();
    list.delete_next(onC);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.count(), 0);
}

TEST_F(ListTest, DestroyFreesLinksOnly) {
    std::vector<std::unique_ptr<Item>> items;
    for (const char* n : {"p", "q", "r"}) {
        items.push_back(std::make_unique<Item>(Item{n}));
        list.insert_last(items.back().get());
    }
    list.destroy();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.firstLink(), nullptr);
    EXPECT_EQ(list.lastLink(), nullptr);
    EXPECT_EQ(list.get_cur(), nullptr);
    // The name can still be read, because destroy released the link and not the element.
    EXPECT_EQ(items[1]->name, "q");
    list.insert_last(items[0].get());
    EXPECT_EQ(walk(list), (std::vector<std::string>{"p"}));
}

}  // namespace
