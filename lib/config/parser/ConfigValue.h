#pragma once
// Conversions of configuration texts to typed values. Each answers true and
// sets out when the whole text (blanks around it allowed) is of the type;
// otherwise it answers false and leaves out alone.
#include <vector>

#include "util/String.h"

enum ConfigValueType {
    CV_STRING = 0,  // any text
    CV_INT = 1,     // decimal, fits an int
    CV_LONG = 2,    // decimal, fits 64 bits
    CV_DOUBLE = 3,  // a finite number
    CV_BOOL = 4,    // true/false, yes/no, on/off, 1/0 in any case
    CV_LIST = 5,    // words separated by blanks or commas
    CV_INT_LIST = 6,  // a list of integers
};

class ConfigValue {
public:
    static bool toInt(const char* text, int& out);
    static bool toLong(const char* text, long long& out);
    static bool toDouble(const char* text, double& out);
    static bool toBool(const char* text, bool& out);
    // The words of a list; an empty text is an empty list.
    static std::vector<string> toList(const char* text);
    static bool toIntList(const char* text, std::vector<int>& out);
    // Whether text is a valid value of type t.
    static bool isValid(ConfigValueType t, const char* text);
    // "an integer", "a number", ... for messages.
    static const char* typeName(ConfigValueType t);
};
