/*
 * Sets the node limits and frees the nodes, but not the elements they point to.
 */
#include "util/BTree.h"

#include <algorithm>

BTree::BTree(CompareFn compare_values, int width, int new_count, int old_count)
    : width(std::max(width, 2)),
      new_count(std::clamp(new_count, 1, this->width)),
      old_count(std::clamp(old_count, 1, this->width - 1)),
      _count(0),
      compare_values(compare_values) {}

BTree::~BTree() {
    for (CList* node : top) delete node;
}
