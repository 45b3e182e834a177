#pragma once
// One "key = value" of a configuration: the value as written and, once the
// reading is finished, as expanded, with the place it was read from.
#include "util/String.h"

class ConfigEntry {
public:
    ConfigEntry() = default;
    ConfigEntry(const string& key, const string& raw, const string& file, int line);
    ConfigEntry(string&& key, string&& raw, const string& file, int line);

    // Whether text holds a $(NAME) reference; such values are expandable and
    // are kept as written, to be expanded where they are used.
    static bool hasReference(const char* text);
    // The length of the reference "$(NAME)" that starts at p, 0 when none does
    // there; name gets NAME. A name is one word without "$", "(" or ")".
    static int referenceAt(const char* p, string* name = nullptr);
    bool expandable() const { return hasReference(raw.c_str()); }
    // Whether two key names are the same without regard to (ASCII) case.
    static bool sameKey(const char* a, const char* b) {
        for (;; ++a, ++b) {
            const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
            if (x != y && foldCase(x) != foldCase(y)) return false;
            if (x == 0) return true;
        }
    }
    static unsigned char foldCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

    string key;    // as written
    string raw;    // as written, not expanded
    string value;  // expanded (the same as raw when not expandable)
    string file;
    int line = 0;
};
