#pragma once
// The lines of a text file, read whole. Line ends "\n" and "\r\n".
#include <string>
#include <vector>

#include "util/String.h"

class ConfigFileText {
public:
    // A part of the text: n bytes from p (they may hold NULs).
    struct Span {
        const char* p = nullptr;
        int n = 0;
        bool empty() const { return n == 0; }
        // The first c, or -1.
        int find(char c) const;
        // The part without leading and trailing blanks.
        Span trimmed() const;
        Span sub(int start, int length) const { return Span{p + start, length}; }
        Span from(int start) const { return Span{p + start, n - start}; }
        string text() const { return string(p, n); }
    };

    // 0, or -1 with errno set (a directory reads as EISDIR).
    int load(const char* path);
    const std::vector<string>& lines() const;
    // The same lines as parts of the text read, without a copy of each.
    const std::vector<Span>& spans() const { return spans_; }

    // The line without leading and trailing blanks; whether it is blank or a
    // comment ("#" as its first non-blank character).
    static string trim(const string& line);
    static bool isBlankOrComment(const string& trimmed);
    static bool isBlankOrComment(Span trimmed) { return trimmed.n == 0 || trimmed.p[0] == '#'; }
    // Splits "key = value" at the first "=": key and value without blanks
    // around them. False when there is no "=" or the key is not one word.
    static bool splitKeyValue(const string& trimmed, string& key, string& value);
    static bool splitKeyValue(Span trimmed, Span& key, Span& value);
    // Whether a word (no blanks).
    static bool isWord(const string& s);
    static bool isWord(Span s);

private:
    std::string text_;
    std::vector<Span> spans_;
    mutable std::vector<string> lines_;
    mutable bool lines_made_ = false;
};
