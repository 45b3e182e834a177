#pragma once
// The amount of a consumable resource in use: the real amount (what runs
// now) and one amount per virtual space (the schedule's future moments).
// The scheduler walks the spaces with the current one and the last space a
// question interferes with; an amount over several spaces is the largest
// one among them, because the resource must hold it at every one.
#include <algorithm>
#include <vector>

template <class T>
class ResourceAmount {
public:
    ResourceAmount() = default;
    explicit ResourceAmount(int spaces) : _virtual(spaces > 0 ? spaces : 1, T()) {}

    T getReal() const { return _real; }
    void setReal(T v) { _real = v; }

    // At the current space, or over the current to the last interfering one.
    T getVirtual() const { return getVirtual(_current, _last_interfering); }
    T getVirtual(int from, int to) const {
        if (_virtual.empty()) return T();
        if (from > to) std::swap(from, to);
        from = std::clamp(from, 0, static_cast<int>(_virtual.size()) - 1);
        to = std::clamp(to, 0, static_cast<int>(_virtual.size()) - 1);
        T most = _virtual[from];
        for (int i = from + 1; i <= to; ++i) most = std::max(most, _virtual[i]);
        return most;
    }
    void setVirtual(int space, T v) {
        if (space < 0) return;
        if (space >= static_cast<int>(_virtual.size())) _virtual.resize(space + 1, T());
        _virtual[space] = v;
    }
    int spaces() const { return static_cast<int>(_virtual.size()); }

    int currentVirtualSpace() const { return _current; }
    int lastInterferingVirtualSpace() const { return _last_interfering; }
    void setVirtualSpaces(int current, int last_interfering) {
        _current = current;
        _last_interfering = last_interfering;
    }

private:
    T _real = T();
    std::vector<T> _virtual = std::vector<T>(1, T());
    int _current = 0;
    int _last_interfering = 0;
};
