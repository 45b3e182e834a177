#pragma once
// A search path over a BTree of T elements searched by K keys, with the lock
// that guards the walks made through it. The path owns that lock.
#include "thread/Semaphore.h"
#include "util/BT_Path.h"

template <class T, class K>
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree& tree)
        : BT_Path(tree), _lock(new Semaphore(1, 0, Semaphore::SEM_DEFAULT)), lock(*_lock) {}
    BTreePath(const BTreePath&) = delete;
    BTreePath& operator=(const BTreePath&) = delete;
    ~BTreePath() override {
        delete _lock;
        _current_level.clear();
    }

    T* locate_first(SimpleVector<PList>& path) { return static_cast<T*>(BT_Path::locate_first(path)); }
    T* locate_next(SimpleVector<PList>& path) { return static_cast<T*>(BT_Path::locate_next(path)); }
    T* locate_last(SimpleVector<PList>& path) { return static_cast<T*>(BT_Path::locate_last(path)); }
    T* locate_value(SimpleVector<PList>& path, const K* key, BTree::CompareFn compare = nullptr) {
        return static_cast<T*>(BT_Path::locate_value(path, const_cast<K*>(key), compare));
    }
    int insert_element(SimpleVector<PList>& path, T* element) { return BT_Path::insert_element(path, element); }
    T* delete_element(SimpleVector<PList>& path) { return static_cast<T*>(BT_Path::delete_element(path)); }

private:
    Semaphore* _lock;

public:
    Semaphore& lock;
};
