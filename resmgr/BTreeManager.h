#pragma once
// A lockable ordered index of counted objects, searched by a key. Callers
// take `lock` themselves around the do_ operations; the index holds one
// reference on every object in it.
#include <atomic>
#include <cstdint>

#include "thread/BTreePath.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"
#include "util/SimpleVector.h"

template <class T, class K>
class BTreeManager {
public:
    explicit BTreeManager(BTree::CompareFn compare) : List(compare) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;
    // Leaves the objects still indexed alone.
    ~BTreeManager() = default;

    // do_find under the lock; the result carries a reference for the caller.
    T* find(const K* key) {
        lock.p();
        T* found = do_find(key);
        lock.v();
        return found;
    }
    // The object of the key with a reference for the caller, or null.
    T* do_find(const K* key) {
        SimpleVector<BT_Path::PList> at(0, 5);
        T* found = Path.locate_value(at, key);
        if (found != nullptr) found->get_ref(nullptr);
        return found;
    }
    // Inserts obj under key (under obj itself when key is null): 1, or 0 when
    // the key is already there.
    int do_enqueue(T* obj, const K* key) {
        SimpleVector<BT_Path::PList> at(0, 5);
        const K* search = key != nullptr ? key : reinterpret_cast<const K*>(obj);
        if (Path.locate_value(at, search) != nullptr) return 0;
        if (!Path.insert_element(at, obj)) return 0;
        obj->get_ref(nullptr);
        changed();
        return 1;
    }
    // Removes the object of the key and drops the index's reference: 1, or 0
    // when absent.
    int do_dequeue(const K* key) {
        SimpleVector<BT_Path::PList> at(0, 5);
        if (Path.locate_value(at, key) == nullptr) return 0;
        T* gone = Path.delete_element(at);
        if (gone != nullptr) gone->rel_ref(nullptr);
        changed();
        return 1;
    }
    // Every insertion and removal, and every change an owner reports of an
    // object in the index, counts here: an answer computed from the index
    // holds while the count has not moved.
    void changed() { generation.fetch_add(1, std::memory_order_acq_rel); }
    uint64_t changes() const { return generation.load(std::memory_order_acquire); }

    Semaphore lock{1, 0, Semaphore::SEM_DEFAULT};
    std::atomic<uint64_t> generation{0};

private:
    // The tree before the path that is bound to it.
    BTree List;

public:
    BTreePath<T, K> Path{List};
};
