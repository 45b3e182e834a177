#pragma once
// The keywords a reader knows, with the type of each value. Names are
// compared without regard to case. A reader given a table reports and drops
// keywords it does not hold and values that are not of their type.
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "config/parser/ConfigValue.h"

class KeywordTable {
public:
    struct Item {
        const char* name;
        ConfigValueType type;
    };

    KeywordTable() = default;
    KeywordTable(std::initializer_list<Item> items);

    // Adds or retypes a keyword.
    void add(const char* name, ConfigValueType type);
    void add(std::initializer_list<Item> items);
    // Whether name is known; type is set when it is.
    bool find(const char* name, ConfigValueType& type) const;
    bool contains(const char* name) const;
    int size() const { return static_cast<int>(types.size()); }

private:
    std::unordered_map<std::string, ConfigValueType> types;  // keyed by the lower-case name
};
