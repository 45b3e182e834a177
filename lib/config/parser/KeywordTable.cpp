/*
 * Maps keyword names to value types without regard to case. Names are stored folded, while lookups
 * pass the caller's spelling to a hash and a comparison that fold byte by byte. All of them must
 * go through ConfigEntry::foldCase, or a stored name could no longer be found.
 */
#include "config/parser/KeywordTable.h"

#include <cctype>

#include "config/parser/ConfigEntry.h"

namespace {

std::string lower(const char* name) {
    std::string s(name ? name : "");
    for (char& c : s) c = static_cast<char>(ConfigEntry::foldCase(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

KeywordTable::KeywordTable(std::initializer_list<Item> items) { add(items); }

// Adding a name again, in any spelling, overwrites its type.
void KeywordTable::add(const char* name, ConfigValueType type) { types[lower(name)] = type; }

void KeywordTable::add(std::initializer_list<Item> items) {
    for (const Item& i : items) add(i.name, i.type);
}

size_t KeywordTable::CaseHash::operator()(std::string_view s) const {
    // FNV-1a over the lower-case bytes.
    size_t h = 14695981039346656037ull;
    for (char c : s) {
        // "Max_Jobs" and "max_jobs" must hash alike because CaseEqual calls them equal.
        h ^= ConfigEntry::foldCase(static_cast<unsigned char>(c));
        h *= 1099511628211ull;
    }
    return h;
}

bool KeywordTable::CaseEqual::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && ConfigEntry::foldCase(static_cast<unsigned char>(a[i])) !=
                                ConfigEntry::foldCase(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool KeywordTable::find(const char* name, ConfigValueType& type) const {
    // A null name is looked up as the empty one.
    auto it = types.find(std::string_view(name ? name : ""));
    if (it == types.end()) return false;
    type = it->second;
    return true;
}

bool KeywordTable::contains(const char* name) const { return types.find(std::string_view(name ? name : "")) != types.end(); }
