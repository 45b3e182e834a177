/*
 * Reads the text in one pass, checking each word completely before its entry is added. A fault at
 * any point drops the entries gathered so far, so the caller gets the whole list or nothing.
 */
#include "job/ParseConsumableResourceNameCount.h"

#include <cctype>
#include <strings.h>
#include <string>

namespace {
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
}  // namespace

int ParseConsumableResourceNameCount(const char* text, int flag, std::vector<ConsumableResourceEntry>& entries,
                                     int& error) {
    entries.clear();
    error = 0;
    if (text == nullptr) return 0;
    const char* p = text;
    auto fail = [&] {
        entries.clear();
        error = 1;
        return 0;
    };
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        std::string name;
        while (nameChar(*p)) name += *p++;
        if (name.empty() || *p != '(') return fail();
        ++p;
        int64_t amount = 0;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // Eighteen digits stay below 10^18, so the amount can't overflow int64_t. Leading
            // zeros count as digits too.
            if (++digits > 18) return fail();
            amount = amount * 10 + (*p++ - '0');
        }
        if (digits == 0 || *p != ')') return fail();
        ++p;
        // Without a blank between them, "a(1)b(2)" is refused.
        if (*p != '\0' && *p != ' ' && *p != '\t') return fail();
        ConsumableResourceEntry e;
        e.name = String(name.c_str());
        e.amount = amount;
        e.empty = amount == 0 ? 1 : 0;
        // Case is ignored: with flag 1, "Cpu(1) CPU(2)" gives two entries, the second marked
        // duplicate.
        for (const auto& before : entries)
            if (strcasecmp(before.name.c_str(), name.c_str()) == 0) e.duplicate = 1;
        if (e.duplicate && flag == 0) return fail();
        entries.push_back(e);
    }
    return static_cast<int>(entries.size());
}
