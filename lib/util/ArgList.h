#pragma once
// The arguments of a command line, split at blanks (spaces and tabs) with
// no shell: no quoting, no expansion, no redirection.
#include <vector>

#include "util/String.h"

class ArgList {
public:
    // Replaces the list with the words of the line: 0, or 1 when the line is
    // null or holds no word (the list is then empty).
    int make(const char* line);
    int count() const { return static_cast<int>(words_.size()); }
    const string& operator[](int i) const { return words_[static_cast<size_t>(i)]; }
    // A null-terminated vector over the words, valid until the next make.
    char* const* argv();

private:
    std::vector<string> words_;
    std::vector<char*> argv_;
};
