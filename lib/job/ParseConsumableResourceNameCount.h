#pragma once
// A list of consumable resources as a job command file or a modification
// gives it: "name(amount)" words separated by blanks, e.g.
// "ConsumableCpus(4) ConsumableMemory(2048)".
#include <cstdint>
#include <vector>

#include "util/String.h"

struct ConsumableResourceEntry {
    String name;
    int64_t amount = 0;
    // 1 when the name was listed before in the same text (the first entry
    // counts, this one is to be left out), else 0.
    int duplicate = 0;
    // 1 when the amount is 0 (nothing is asked, the entry is to be left
    // out), else 0.
    int empty = 0;
};

// Parses text into entries in order and returns their count. error is set
// to 1 for a malformed text (a word without its parenthesised amount, an
// amount that is not a whole number of at most 18 digits, a name that is
// empty or not made of letters, digits, "_" and "."), and then the entries
// are cleared and 0 returned. With flag 0 a repeated name is an error too;
// with 1 it is marked. An empty or blank text gives no entries and no error.
int ParseConsumableResourceNameCount(const char* text, int flag, std::vector<ConsumableResourceEntry>& entries,
                                     int& error);
