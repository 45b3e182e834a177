#pragma once
// The lines of a text file, read whole. Line ends "\n" and "\r\n".
#include <vector>

#include "util/String.h"

class ConfigFileText {
public:
    // 0, or -1 with errno set (a directory reads as EISDIR).
    int load(const char* path);
    const std::vector<string>& lines() const { return lines_; }

    // The line without leading and trailing blanks; whether it is blank or a
    // comment ("#" as its first non-blank character).
    static string trim(const string& line);
    static bool isBlankOrComment(const string& trimmed);
    // Splits "key = value" at the first "=": key and value without blanks
    // around them. False when there is no "=" or the key is not one word.
    static bool splitKeyValue(const string& trimmed, string& key, string& value);
    // Whether a word (no blanks).
    static bool isWord(const string& s);

private:
    std::vector<string> lines_;
};
