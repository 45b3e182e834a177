#pragma once
// Search path over a BTree. Every operation works on a path vector that holds
// a search position: the path's own _current_level or one a caller made for a
// single search. A position either stands on an element (after a successful
// locate) or between two elements (after a failed locate_value, where
// insert_element puts the new element, or after delete_element, from where
// locate_next yields the element that followed the removed one).
//
// A position is only good until the tree changes through another path vector;
// a stale one is recognised and the operations refuse it.
#include "util/BTree.h"
#include "util/SimpleVector.h"

class BT_Path {
public:
    struct PList {
        BTree::CList* lvl_clist = nullptr;  // the node at this level
        int lvl_count = 0;                  // its size when the position was taken
        int lvl_id = 0;                     // index within the level
        bool lvl_between = false;           // before element lvl_id rather than on it
    };

    explicit BT_Path(BTree& tree);
    virtual ~BT_Path();
    BT_Path(const BT_Path&) = delete;
    BT_Path& operator=(const BT_Path&) = delete;

    // The elements in the tree's order; null after the last (and on an empty tree).
    void* locate_first(SimpleVector<PList>& path);
    void* locate_next(SimpleVector<PList>& path);
    void* locate_last(SimpleVector<PList>& path);

    // The first element that compares equal to key (with compare, or the
    // tree's comparison when null), or null; either way the path is left at
    // the match or where the key belongs.
    void* locate_value(SimpleVector<PList>& path, void* key, BTree::CompareFn compare);

    // Inserts at the position a failed locate_value left and stands on the new
    // element: 1, or 0 when the path does not stand between elements.
    int insert_element(SimpleVector<PList>& path, void* element);

    // Removes the element the path stands on and returns it (null when the
    // path stands on none); the path is left where the element was.
    void* delete_element(SimpleVector<PList>& path);

    BTree& tree;
    SimpleVector<PList> _current_level;

private:
    struct Position {
        int node;
        int index;
        bool between;
    };

    bool read(SimpleVector<PList>& path, Position& at) const;
    void* write(SimpleVector<PList>& path, Position at);
};
