/*
 * Builds entries whose value starts as a copy of raw, and recognises $(NAME) references by
 * scanning the text in place.
 */
#include "config/parser/ConfigEntry.h"

#include <cstring>

ConfigEntry::ConfigEntry(const string& key, const string& raw, const string& file, int line)
    : key(key), raw(raw), value(raw), file(file), line(line) {}

// The parameter raw may be emptied by the move, so value copies the member instead; this needs raw
// declared before value in the class.
ConfigEntry::ConfigEntry(string&& key, string&& raw, const string& file, int line)
    : key(static_cast<string&&>(key)), raw(static_cast<string&&>(raw)), value(this->raw), file(file), line(line) {}

int ConfigEntry::referenceAt(const char* p, string* name) {
    if (!p || p[0] != '$' || p[1] != '(') return 0;
    const char* b = p + 2;
    const char* e = b;
    while (*e && *e != ')') {
        if (*e == '$' || *e == '(' || *e == ' ' || *e == '\t') return 0;
        ++e;
    }
    if (*e != ')' || e == b) return 0;
    if (name) name->assign(b, static_cast<int>(e - b));
    // For "$(AB)x" e stops at index 4, so the length is 5, with "$(" and ")" counted.
    return static_cast<int>(e - p) + 1;
}

bool ConfigEntry::hasReference(const char* text) {
    for (const char* p = text ? std::strstr(text, "$(") : nullptr; p; p = std::strstr(p + 1, "$("))
        if (referenceAt(p)) return true;
    return false;
}
