#pragma once
// An ordered set of data objects, each referenced while it is held, that
// travels as an array of elements. replace() references the new objects
// before it releases the old ones, so an object kept across a replace
// survives it.
#include <vector>

#include "sdo/ArrayElement.h"

template <class T>
class RefVector {
public:
    RefVector() = default;
    RefVector(const RefVector&) = delete;
    RefVector& operator=(const RefVector&) = delete;
    ~RefVector() { replace({}); }

    // Holds the non-null ones among items (one reference each), in order.
    void replace(const std::vector<T*>& items) {
        std::vector<T*> fresh;
        for (T* t : items) {
            if (t == nullptr) continue;
            t->get_ref(nullptr);
            fresh.push_back(t);
        }
        fresh.swap(items_);
        for (T* t : fresh) t->rel_ref(nullptr);
    }
    void append(T* t) {
        if (t == nullptr) return;
        t->get_ref(nullptr);
        items_.push_back(t);
    }

    const std::vector<T*>& items() const { return items_; }
    int size() const { return static_cast<int>(items_.size()); }
    T* operator[](int i) const { return items_[static_cast<size_t>(i)]; }

    // A new array of elements holding the objects.
    Element* toElement() const {
        ArrayElement* a = new ArrayElement(QV_ArrayType);
        for (T* t : items_) a->append(t);
        return a;
    }
    // Takes the objects of an array of elements; 0 (nothing changed) when
    // the element is no such array or holds anything else.
    int fromElement(Element* e) {
        ArrayElement* a = dynamic_cast<ArrayElement*>(e);
        if (a == nullptr || a->elements() == nullptr) return 0;
        const Vector<Element*>& got = *a->elements();
        std::vector<T*> items;
        for (int i = 0; i < got.size(); ++i) {
            T* t = dynamic_cast<T*>(got[i]);
            if (t == nullptr) return 0;
            items.push_back(t);
        }
        replace(items);
        return 1;
    }

private:
    std::vector<T*> items_;
};
