#pragma once
// The consumable resources of a machine: one record per resource name
// ("ConsumableCpus", "ConsumableMemory", ...). The configuration gives each
// its value, or the reserved word ALL: take the value the startd reports.
#include <cstdint>
#include <memory>
#include <vector>

#include "util/String.h"

class QvResource {
public:
    // Flag bits: the value was taken from the startd; the configuration
    // asked for the startd's value (ALL).
    static constexpr int FromStartd = 0x1;
    static constexpr int AskStartd = 0x2;

    QvResource() = default;
    explicit QvResource(const string& name, uint64_t value = 0) : _name(name), _initial(value), _copy(value) {}

    const string& name() const { return _name; }
    // The current value and the copy kept beside it.
    uint64_t initial() const { return _initial; }
    uint64_t copy() const { return _copy; }
    void set_initial(uint64_t v) {
        _initial = v;
        _copy = v;
    }
    int flags() const { return _flags; }

    int getResourcesFromStartd() const { return (_flags & AskStartd) ? 1 : 0; }
    void setResourcesFromStartd(int on) { _flags = on ? (_flags | AskStartd) : (_flags & ~AskStartd); }
    // Whether the value came from the startd (bit 0x1).
    int resourcesFromStartd() const { return (_flags & FromStartd) ? 1 : 0; }
    void resourcesFromStartd(int on) { _flags = on ? (_flags | FromStartd) : (_flags & ~FromStartd); }
    // The startd's value: stored as the value and its copy, bit 0x1 set.
    void gotResourcesFromStartd(uint64_t v) {
        set_initial(v);
        resourcesFromStartd(1);
    }

private:
    string _name;
    uint64_t _initial = 0;
    uint64_t _copy = 0;
    int _flags = 0;
};

// The resources of one machine in configuration order; a name counts once
// (case aside, as the configuration writes resource names).
class QvResourceList {
public:
    QvResourceList() = default;
    QvResourceList(const QvResourceList& other);
    QvResourceList& operator=(const QvResourceList& other);

    // The resource of that name, or null. The space is the scheduler's
    // virtual space; this list keeps one value per resource, so any is 0.
    QvResource* getResource(const string& name, int space = 0) const;
    // The resource of that name, added when missing.
    QvResource* add(const string& name, uint64_t value = 0);
    int size() const { return static_cast<int>(_items.size()); }
    QvResource* at(int i) const { return (i >= 0 && i < size()) ? _items[i].get() : nullptr; }
    void clear() { _items.clear(); }

    // Reads a resources value: "Name(value) Name(ALL) ..." (blanks or commas
    // between). ALL sets the AskStartd flag and leaves the value 0. A word
    // without a number in parentheses is returned in bad and skipped.
    int parse(const string& text, std::vector<string>* bad = nullptr);

private:
    std::vector<std::unique_ptr<QvResource>> _items;
};
