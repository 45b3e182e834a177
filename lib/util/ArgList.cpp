/*
 * Splits a line into owned words and builds the pointer vector over them on request.
 */
#include "util/ArgList.h"

int ArgList::make(const char* line) {
    words_.clear();
    argv_.clear();
    if (line == nullptr) return 1;
    const char* p = line;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        // Blanks at the end of the line leave start at the terminator; the test keeps them from
        // adding an empty word.
        if (p > start) words_.emplace_back(start, static_cast<int>(p - start));
    }
    return words_.empty() ? 1 : 0;
}

char* const* ArgList::argv() {
    // Rebuilt on each call, as the pointers lead into words_.
    argv_.clear();
    for (auto& w : words_) argv_.push_back(const_cast<char*>(w.data()));
    argv_.push_back(nullptr);
    return argv_.data();
}
