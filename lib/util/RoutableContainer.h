#pragma once
// A container of values that travels as one object (the framework routes
// it); destroying it destroys every value and frees the storage.
#include <utility>
#include <vector>

#include "util/String.h"

template <class T>
class RoutableContainer {
public:
    RoutableContainer() = default;
    ~RoutableContainer() {
        items.clear();
        items.shrink_to_fit();
    }

    std::vector<T>& container() { return items; }
    const std::vector<T>& container() const { return items; }

private:
    std::vector<T> items;
};

// Pairs of strings, e.g. names and values of a step's environment.
typedef RoutableContainer<std::pair<string, string>> StringPairContainer;
