/*
 * Finds, inserts and removes elements of a BTree, which is a sorted row of nodes that each hold a
 * sorted run of elements. Each operation first turns the caller's path vector into a node and
 * index through read, and stores where it ended through write, so the next call can go on from
 * there. A locate therefore has to come before an insert or a delete. No node is ever left empty,
 * and the searches depend on that when they look at a node's first or last element.
 */
#include "util/BT_Path.h"

#include <cstddef>

BT_Path::BT_Path(BTree& tree) : tree(tree), _current_level(0, 5) {}

BT_Path::~BT_Path() { _current_level.clear(); }

// A path vector holds two levels: the node's index among the tree's nodes,
// then the element's index within that node.
bool BT_Path::read(SimpleVector<PList>& path, Position& at) const {
    // A path is accepted only if the node count, node pointer and node size stored by write still
    // match the tree.
    if (path.size() != 2) return false;
    const PList& top = path[0];
    const PList& leaf = path[1];
    int nodes = static_cast<int>(tree.top.size());
    if (top.lvl_count != nodes) return false;
    at = Position{top.lvl_id, leaf.lvl_id, leaf.lvl_between};
    // An empty tree has exactly one valid position: between elements, at node 0 and index 0.
    if (nodes == 0) return at.node == 0 && at.index == 0 && at.between && leaf.lvl_clist == nullptr;
    if (at.node < 0 || at.node >= nodes) return false;
    BTree::CList* node = tree.top[at.node];
    int size = static_cast<int>(node->data.size());
    if (leaf.lvl_clist != node || leaf.lvl_count != size) return false;
    // Between elements the index may equal the size, meaning after the last element; on an element
    // it may not.
    return at.index >= 0 && (at.between ? at.index <= size : at.index < size);
}

// Records the position; the element there, or null when it stands between.
void* BT_Path::write(SimpleVector<PList>& path, Position at) {
    if (path.resize(2) != 2) return nullptr;
    BTree::CList* node = tree.top.empty() ? nullptr : tree.top[at.node];
    path[0] = PList{nullptr, static_cast<int>(tree.top.size()), at.node, false};
    path[1] = PList{node, node ? static_cast<int>(node->data.size()) : 0, at.index, at.between};
    // The callers pass between as true for an empty tree, so node is not null when it is used
    // here.
    return at.between ? nullptr : node->data[at.index];
}

void* BT_Path::locate_first(SimpleVector<PList>& path) {
    if (tree.top.empty()) return write(path, Position{0, 0, true});
    return write(path, Position{0, 0, false});
}

void* BT_Path::locate_last(SimpleVector<PList>& path) {
    if (tree.top.empty()) return write(path, Position{0, 0, true});
    int last = static_cast<int>(tree.top.size()) - 1;
    return write(path, Position{last, static_cast<int>(tree.top[last]->data.size()) - 1, false});
}

void* BT_Path::locate_next(SimpleVector<PList>& path) {
    Position at;
    if (!read(path, at) || tree.top.empty()) return nullptr;
    int nodes = static_cast<int>(tree.top.size());
    int size = static_cast<int>(tree.top[at.node]->data.size());
    // A position between elements already has the next element at its index, so only a position on
    // an element moves on by one. This is what lets a loop go on after delete_element.
    int index = at.between ? at.index : at.index + 1;
    if (index < size) return write(path, Position{at.node, index, false});
    if (at.node + 1 < nodes) return write(path, Position{at.node + 1, 0, false});
    // Parks the path behind the last element, so that further calls keep giving null.
    write(path, Position{at.node, size, true});
    return nullptr;
}

void* BT_Path::locate_value(SimpleVector<PList>& path, void* key, BTree::CompareFn compare) {
    if (compare == nullptr) compare = tree.compare_values;
    if (compare == nullptr) return nullptr;
    if (tree.top.empty()) return write(path, Position{0, 0, true});

    // The first node whose last element does not sort before the key.
    int lo = 0;
    int hi = static_cast<int>(tree.top.size());
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (compare(tree.top[mid]->data.back(), key) < 0) lo = mid + 1;
        else hi = mid;
    }
    if (lo == static_cast<int>(tree.top.size())) {
        // The key sorts after everything: it belongs at the end of the last node, not in a new
        // one.
        int last = lo - 1;
        return write(path, Position{last, static_cast<int>(tree.top[last]->data.size()), true});
    }

    std::vector<void*>& data = tree.top[lo]->data;
    int first = 0;
    int end = static_cast<int>(data.size()) - 1;  // the last element is known not to sort before
    while (first < end) {
        int mid = first + (end - first) / 2;
        if (compare(data[mid], key) < 0) first = mid + 1;
        else end = mid;
    }
    // The search ends on the leftmost element that does not sort before the key, so among equal
    // ones the first is found. For key 4 in [5,7] that is index 0, stored as between because 5
    // differs.
    return write(path, Position{lo, first, compare(data[first], key) != 0});
}

int BT_Path::insert_element(SimpleVector<PList>& path, void* element) {
    Position at;
    // A path left on a match is refused here, so inserting after a successful locate_value adds
    // nothing.
    if (!read(path, at) || !at.between) return 0;
    if (tree.top.empty()) {
        tree.top.push_back(new BTree::CList{{element}});
        ++tree._count;
        write(path, Position{0, 0, false});
        return 1;
    }
    BTree::CList* node = tree.top[at.node];
    if (static_cast<int>(node->data.size()) >= tree.width) {
        // The tail moves to a new node placed right after this one. With width 4 and old_count 2,
        // inserting at index 3 of [a,b,c,d] leaves [a,b] and goes to index 1 of [c,d]. An index
        // equal to old_count stays in the first node, at its end, which keeps the same order.
        BTree::CList* split = new BTree::CList{{node->data.begin() + tree.old_count, node->data.end()}};
        node->data.resize(tree.old_count);
        tree.top.insert(tree.top.begin() + at.node + 1, split);
        if (at.index > tree.old_count) {
            at.index -= tree.old_count;
            ++at.node;
            node = split;
        }
    }
    node->data.insert(node->data.begin() + at.index, element);
    ++tree._count;
    write(path, Position{at.node, at.index, false});
    return 1;
}

void* BT_Path::delete_element(SimpleVector<PList>& path) {
    Position at;
    if (!read(path, at) || at.between) return nullptr;
    std::vector<BTree::CList*>& top = tree.top;
    BTree::CList* node = top[at.node];
    void* element = node->data[at.index];
    node->data.erase(node->data.begin() + at.index);
    --tree._count;
    // The index now names the element that followed the removed one, or the node's end; the
    // branches below keep it so while nodes disappear.
    at.between = true;

    if (node->data.empty()) {
        // An emptied node must go at once. Its successor slides into the same index, so the
        // position becomes that node's start; without a successor it becomes the end of the node
        // before.
        delete node;
        top.erase(top.begin() + at.node);
        int nodes = static_cast<int>(top.size());
        if (nodes == 0) at = Position{0, 0, true};
        else if (at.node < nodes) at.index = 0;
        else at = Position{nodes - 1, static_cast<int>(top[nodes - 1]->data.size()), true};
    } else if (at.node + 1 < static_cast<int>(top.size()) &&
               node->data.size() + top[at.node + 1]->data.size() <= static_cast<size_t>(tree.new_count)) {
        // The following elements are added behind this node's own, so the position needs no
        // change.
        BTree::CList* after = top[at.node + 1];
        node->data.insert(node->data.end(), after->data.begin(), after->data.end());
        delete after;
        top.erase(top.begin() + at.node + 1);
    } else if (at.node > 0 &&
               node->data.size() + top[at.node - 1]->data.size() <= static_cast<size_t>(tree.new_count)) {
        BTree::CList* before = top[at.node - 1];
        // Has to be done before the elements are appended, while the size is still that of the
        // earlier node alone: with 3 elements there, index 1 becomes 4.
        at.index += static_cast<int>(before->data.size());
        before->data.insert(before->data.end(), node->data.begin(), node->data.end());
        delete node;
        top.erase(top.begin() + at.node);
        --at.node;
    }
    write(path, at);
    return element;
}
