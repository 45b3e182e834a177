#pragma once
// Growable array of one element type. Indexing past the end extends it;
// growth always doubles the capacity (or jumps to index + 1 for a far index).
#include <climits>
#include <utility>

#include "util/GenericVector.h"
#include "util/String.h"

template <class T>
class SimpleVector : public GenericVector {
public:
    typedef int (*Compare)(const T&, const T&);

    // increment 1 or more lets the vector grow; 0 or less fixes its capacity.
    explicit SimpleVector(int max = 0, int increment = 5)
        : max(max > 0 ? max : 0), count(0), increment(increment),
          rep(max > 0 ? new T[max]() : nullptr) {}

    SimpleVector(const SimpleVector& source)
        : max(source.max), count(source.count), increment(source.increment),
          rep(source.max > 0 ? new T[source.max]() : nullptr) {
        for (int i = 0; i < count; ++i) rep[i] = source.rep[i];
    }

    SimpleVector& operator=(const SimpleVector& source) {
        if (&source == this) return *this;
        T* fresh = source.max > 0 ? new T[source.max]() : nullptr;
        for (int i = 0; i < source.count; ++i) fresh[i] = source.rep[i];
        delete[] rep;
        rep = fresh;
        max = source.max;
        count = source.count;
        increment = source.increment;
        return *this;
    }

    ~SimpleVector() override { clear(); }

    int size() const override { return count; }
    // Same count and equal elements at every index.
    bool operator==(const SimpleVector& other) const {
        if (count != other.count) return false;
        for (int i = 0; i < count; ++i)
            if (!(rep[i] == other.rep[i])) return false;
        return true;
    }
    bool operator!=(const SimpleVector& other) const { return !(*this == other); }
    int capacity() const { return max; }
    int getIncrement() const { return increment; }

    // A negative index yields the first slot; an index past the capacity grows
    // the storage, or yields the last slot when the vector may not grow. Neither
    // of those two changes the count. With no storage at all a scratch slot that
    // belongs to no vector is returned, so nothing outside the storage is touched.
    T& operator[](int index) {
        if (index < 0) return max > 0 ? rep[0] : scratch();
        if (index >= max) {
            if (!growFor(index)) return max > 0 ? rep[max - 1] : scratch();
            count = index + 1;
            return rep[index];
        }
        if (index >= count) count = index + 1;
        return rep[index];
    }

    // Read access never extends the vector.
    const T& operator[](int index) const {
        if (max == 0) return scratch();
        if (index < 0) return rep[0];
        return index < max ? rep[index] : rep[max - 1];
    }

    // Sets the count to n; -1 for a negative n or for growth the increment forbids.
    int resize(int n) {
        if (n < 0) return -1;
        if (n < max) {
            count = n;
            return n;
        }
        if (!growFor(n)) return -1;
        count = n;
        return n;
    }

    // Appends a copy and returns its index; -1 (nothing stored) when the vector
    // is full and may not grow, rather than overwriting the last element.
    int insert(T value) {
        if (!roomFor(count)) return -1;
        int at = count;
        (*this)[at] = std::move(value);
        return at;
    }

    // Appends copies of all of other's elements; returns the index of the first
    // one, or -1 (nothing appended) when they do not all fit. The last element
    // is written first so the storage grows at most once.
    int insert(const SimpleVector& other) {
        if (&other == this) {
            SimpleVector copy(other);
            return insert(copy);
        }
        int at = count;
        int n = other.count;
        if (n == 0) return at;
        long long last = static_cast<long long>(at) + n - 1;
        if (last >= INT_MAX || !roomFor(static_cast<int>(last))) return -1;
        (*this)[static_cast<int>(last)] = other.rep[n - 1];
        for (int i = n - 2; i >= 0; --i) (*this)[at + i] = other.rep[i];
        return at;
    }

    // 1 when some element in use matches value, else 0.
    int find(const T& value, Compare compare = nullptr) const {
        return locate(value, 0, compare) >= 0 ? 1 : 0;
    }

    // Index of the first match at start or later, -1 when there is none.
    // Without compare elements match by ==; a type without one matches nothing.
    int locate(const T& value, int start = 0, Compare compare = nullptr) const {
        for (int i = start < 0 ? 0 : start; i < count; ++i) {
            if (compare != nullptr) {
                if (compare(value, rep[i]) == 0) return i;
            } else if constexpr (requires(const T& a) { a == a; }) {
                if (rep[i] == value) return i;
            }
        }
        return -1;
    }

    // Takes element i out and closes the gap: 0, or -1 for a bad index.
    int remove(int i) {
        if (i < 0 || i >= count) return -1;
        for (int j = i; j + 1 < count; ++j) rep[j] = std::move(rep[j + 1]);
        rep[count - 1] = T();
        --count;
        return 0;
    }

    // Replaces the storage with n empty elements: count 0, capacity n, no
    // growth. -1 (nothing changes) when n is below 1; the contents go.
    int newsize(int n) {
        if (n < 1) return -1;
        clear();
        rep = new T[n]();
        max = n;
        count = 0;
        increment = 0;
        return 0;
    }

    // Frees the storage; the increment stays.
    void clear() {
        delete[] rep;
        rep = nullptr;
        max = 0;
        count = 0;
    }

    void assign(GenericVector* destination) override {
        SimpleVector* to = dynamic_cast<SimpleVector*>(destination);
        if (to == nullptr || to == this) return;
        to->clear();
        to->max = max;
        to->count = count;
        to->increment = increment;
        to->rep = rep;
        max = 0;
        count = 0;
        rep = nullptr;
    }

protected:
    int max;
    int count;
    int increment;
    T* rep;

    // Whether slot index can be had without overwriting another one.
    bool roomFor(int index) const { return index < max || (increment >= 1 && index < INT_MAX); }

    // Makes room for index n (n at or above max): twice the capacity, or n + 1
    // when that is more. False when the vector may not grow.
    bool growFor(int n) {
        if (increment < 1 || n == INT_MAX) return false;
        long long doubled = 2LL * max;
        long long want = n < doubled ? doubled : static_cast<long long>(n) + 1;
        if (want > INT_MAX) want = INT_MAX;
        int cap = static_cast<int>(want);
        T* fresh = new T[cap]();
        for (int i = 0; i < count; ++i) fresh[i] = std::move(rep[i]);
        delete[] rep;
        rep = fresh;
        max = cap;
        return true;
    }

private:
    static T& scratch() {
        static thread_local T slot;
        slot = T();
        return slot;
    }
};

// Strings move down by copy; the slot after the new last one keeps its old
// text (read access up to the capacity still sees it).
template <>
inline int SimpleVector<string>::remove(int i) {
    if (count == 0 || i < 0 || i >= count) return -1;
    for (int j = i; j + 1 < count; ++j) rep[j] = rep[j + 1];
    --count;
    return 0;
}
