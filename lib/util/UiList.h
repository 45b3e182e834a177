#pragma once
// Doubly linked list of element pointers. The list never owns, copies or
// deletes its elements. Walks and deletions go through a cursor (a link
// pointer): null stands before the first link. Deleting at a cursor steps it
// back, so a walk can remove elements as it goes.

template <class T>
struct UiLink {
    UiLink* next;
    UiLink* previous;
    T* elem;
};

template <class T>
class UiList {
public:
    typedef UiLink<T>* cursor_t;

    UiList() : listFirst(nullptr), listLast(nullptr), _count(0), _cur(nullptr) {}
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    virtual ~UiList() { destroy(); }

    // The cursor that the own-cursor operations use.
    virtual UiLink<T>*& get_cur() { return _cur; }

    int count() const { return _count; }
    UiLink<T>* firstLink() const { return listFirst; }
    UiLink<T>* lastLink() const { return listLast; }

    // Advances the cursor and returns the element there; null at the end, where
    // the cursor stays. A link holding a null element therefore ends a walk.
    T* next() { return next(get_cur()); }
    T* next(UiLink<T>*& cursor) {
        if (cursor == listLast) return nullptr;
        cursor = cursor == nullptr ? listFirst : cursor->next;
        return cursor->elem;
    }

    void insert_last(T* element) { insert_last(element, get_cur()); }
    void insert_last(T* element, UiLink<T>*& cursor) {
        UiLink<T>* link = new UiLink<T>{nullptr, listLast, element};
        if (listLast != nullptr) listLast->next = link;
        else listFirst = link;
        listLast = link;
        ++_count;
        cursor = link;
    }

    void insert_first(T* element) { insert_first(element, get_cur()); }
    void insert_first(T* element, UiLink<T>*& cursor) {
        UiLink<T>* link = new UiLink<T>{listFirst, nullptr, element};
        if (listFirst != nullptr) listFirst->previous = link;
        else listLast = link;
        listFirst = link;
        ++_count;
        cursor = link;
    }

    // Unlinks the first link and returns its element; null when empty.
    // A caller's cursor is not moved.
    T* delete_first() {
        UiLink<T>* link = listFirst;
        if (link == nullptr) return nullptr;
        listFirst = link->next;
        if (listFirst != nullptr) listFirst->previous = nullptr;
        else listLast = nullptr;
        return unlinked(link);
    }

    // Unlinks the last link and returns its element; null when empty.
    // A caller's cursor is not moved.
    T* delete_last() {
        UiLink<T>* link = listLast;
        if (link == nullptr) return nullptr;
        listLast = link->previous;
        if (listLast != nullptr) listLast->next = nullptr;
        else listFirst = nullptr;
        return unlinked(link);
    }

    // Removes the link the cursor designates and steps the cursor back, so the
    // next next(cursor) returns the element that followed the removed one.
    void delete_next(UiLink<T>*& cursor) {
        UiLink<T>* link = cursor;
        if (link == nullptr) return;
        if (link == listFirst) {
            delete_first();
            cursor = nullptr;
            return;
        }
        UiLink<T>* before = link->previous;
        if (link == listLast) {
            listLast = before;
            before->next = nullptr;
        } else {
            before->next = link->next;
            link->next->previous = before;
        }
        unlinked(link);
        cursor = before;
    }

    // Finds element by identity from the first link and removes it; returns it,
    // or null when absent. The search stops at a link holding a null element;
    // when nothing was removed the cursor stays on the last link examined.
    T* delete_elem(T* element, UiLink<T>*& cursor) {
        cursor = nullptr;
        for (;;) {
            T* e = next(cursor);
            if (e == nullptr) return nullptr;
            if (e == element) {
                delete_next(cursor);
                return element;
            }
        }
    }

    // Removes every link; the elements stay alive.
    void destroy() {
        while (_count > 0) delete_first();
        listFirst = nullptr;
        listLast = nullptr;
        _count = 0;
        _cur = nullptr;
    }

private:
    UiLink<T>* listFirst;
    UiLink<T>* listLast;
    int _count;
    UiLink<T>* _cur;

    // Frees a link already taken out of the chain. The list's own cursor must
    // not be left on freed memory: it steps back as delete_next would.
    T* unlinked(UiLink<T>* link) {
        if (_cur == link) _cur = link->previous;
        T* element = link->elem;
        delete link;
        --_count;
        return element;
    }
};
