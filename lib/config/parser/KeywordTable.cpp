#include "config/parser/KeywordTable.h"

#include <cctype>

namespace {

std::string lower(const char* name) {
    std::string s(name ? name : "");
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

KeywordTable::KeywordTable(std::initializer_list<Item> items) { add(items); }

void KeywordTable::add(const char* name, ConfigValueType type) { types[lower(name)] = type; }

void KeywordTable::add(std::initializer_list<Item> items) {
    for (const Item& i : items) add(i.name, i.type);
}

bool KeywordTable::find(const char* name, ConfigValueType& type) const {
    auto it = types.find(lower(name));
    if (it == types.end()) return false;
    type = it->second;
    return true;
}

bool KeywordTable::contains(const char* name) const { return types.count(lower(name)) != 0; }
