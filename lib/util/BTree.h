#pragma once
// Ordered index of element pointers, kept in the order of a comparison
// function. It is read and edited only through search paths (BT_Path); it
// never owns or deletes the elements.
#include <cstdint>
#include <vector>

class BTree {
public:
    // Called with an indexed element first and a key second: 0 when equal,
    // negative when the element sorts before the key, positive after.
    typedef int (*CompareFn)(void* element, void* key);

    // One node: up to `width` consecutive elements in the tree's order.
    struct CList {
        std::vector<void*> data;
    };

    // A full node splits into old_count elements and the rest; two neighbours
    // that together hold no more than new_count join again.
    explicit BTree(CompareFn compare_values, int width = 64, int new_count = 32, int old_count = 32);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    int64_t count() const { return _count; }
    CompareFn compare() const { return compare_values; }

private:
    friend class BT_Path;

    int width;
    int new_count;
    int old_count;
    int64_t _count;
    std::vector<CList*> top;
    CompareFn compare_values;
};
