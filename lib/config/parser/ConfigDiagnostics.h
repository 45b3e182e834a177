#pragma once
// What a reading found wrong. Every item names the file and the line (0 for
// the file as a whole) and is printed under D_ALWAYS as it is reported.
#include <vector>

#include "util/String.h"

class ConfigDiagnostics {
public:
    struct Item {
        string file;
        int line;
        string text;  // without the file and line
    };

    // Formats with printf rules, prints "file:line: text" (or "file: text"
    // for line 0) and keeps the item.
    void report(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

    // Keeps an item reported elsewhere (not printed again).
    void append(const Item& i) { list.push_back(i); }

    const std::vector<Item>& items() const { return list; }
    int count() const { return static_cast<int>(list.size()); }
    bool empty() const { return list.empty(); }
    void clear() { list.clear(); }
    // Whether an item names this file and line and contains the text.
    bool has(const char* file, int line, const char* text = nullptr) const;

private:
    std::vector<Item> list;
};
