#pragma once
// The keywords a reader knows, with the type of each value. Names are
// compared without regard to case. A reader given a table reports and drops
// keywords it does not hold and values that are not of their type.
#include <initializer_list>
#include <string>
#include <string_view>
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
    // Looked up by any spelling, without a lower-case copy of the name.
    struct CaseHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const;
    };
    struct CaseEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::unordered_map<std::string, ConfigValueType, CaseHash, CaseEqual> types;  // keyed by the lower-case name
};
