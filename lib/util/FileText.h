#pragma once
// Reading small files of the system and of our own stand-ins: bounded in
// size, numbers taken whole, names that may form one path component.
#include <string>

#include "util/String.h"

class FileText {
public:
    // The text of a regular file of at most max bytes: 0; -1 when missing,
    // -2 when unreadable or too large.
    static int readBounded(const std::string& path, long max, std::string& text);
    // The whole text is a decimal number within [lo, hi].
    static bool wholeNumber(const std::string& t, long long lo, long long hi, long long& out);
    // A name that may form one component of a path: not empty, not "." or
    // "..", without '/' or NUL.
    static bool plainName(const string& name);
};
