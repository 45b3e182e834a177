/*
 * Turns configuration texts into typed values by parsing a stripped copy and accepting it only
 * when the parser consumed it to the end. The two integer conversions share one 64-bit decimal
 * path, which toInt then narrows by range. The list conversions split the text first, and the
 * integer list converts word by word. isValid runs the same conversions into throwaway locals, so
 * a check and a later conversion cannot disagree.
 */
#include "config/parser/ConfigValue.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The text without surrounding blanks; empty when only blanks.
string trimmed(const char* text) {
    string t(text);
    t.strip();
    return t;
}

bool decimal(const char* text, long long& out) {
    string t = trimmed(text);
    // strtoll and the end test below would take an empty text as 0, so this test has to refuse it.
    if (!t.isint()) return false;
    // strtoll sets errno only on failure; an ERANGE left by an earlier call would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end) return false;
    out = v;
    return true;
}

}  // namespace

bool ConfigValue::toInt(const char* text, int& out) {
    long long v;
    // Compared while still 64 bits wide: 3000000000 parses but exceeds INT_MAX (2147483647), so it
    // is refused instead of wrapping in the cast.
    if (!decimal(text, v) || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool ConfigValue::toLong(const char* text, long long& out) { return decimal(text, out); }

bool ConfigValue::toDouble(const char* text, double& out) {
    string t = trimmed(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // "1e999" fails through ERANGE, "1.5x" because end stops at the x.
    if (errno == ERANGE || !end || *end || !std::isfinite(v)) return false;
    // strtod also takes hexadecimal and "inf"/"nan" spellings: only plain numbers here.
    for (const char* p = t.c_str(); *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)) && !std::strchr("+-.eE", *p)) return false;
    out = v;
    return true;
}

bool ConfigValue::toBool(const char* text, bool& out) {
    static const char* const yes[] = {"true", "yes", "on", "1"};
    static const char* const no[] = {"false", "no", "off", "0"};
    string t = trimmed(text);
    for (const char* w : yes)
        if (strcasecmp(t.c_str(), w) == 0) return out = true, true;
    for (const char* w : no)
        if (strcasecmp(t.c_str(), w) == 0) return out = false, true;
    return false;
}

std::vector<string> ConfigValue::toList(const char* text) {
    std::vector<string> words;
    // A null text counts as an empty list.
    const char* p = text ? text : "";
    while (*p) {
        while (*p && (std::isspace(static_cast<unsigned char>(*p)) || *p == ',')) ++p;
        const char* b = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p)) && *p != ',') ++p;
        // Runs of separators never yield empty words: "a,, b" gives "a" and "b".
        if (p > b) words.emplace_back(b, static_cast<int>(p - b));
    }
    return words;
}

bool ConfigValue::toIntList(const char* text, std::vector<int>& out) {
    // Collected aside and swapped in at the end, so "1 2 x" leaves out untouched.
    std::vector<int> v;
    for (const string& w : toList(text)) {
        int i;
        if (!toInt(w, i)) return false;
        v.push_back(i);
    }
    out.swap(v);
    return true;
}

bool ConfigValue::isValid(ConfigValueType t, const char* text) {
    int i;
    long long l;
    double d;
    bool b;
    switch (t) {
    case CV_INT: return toInt(text, i);
    case CV_LONG: return toLong(text, l);
    case CV_DOUBLE: return toDouble(text, d);
    case CV_BOOL: return toBool(text, b);
    case CV_INT_LIST: {
        std::vector<int> v;
        return toIntList(text, v);
    }
    case CV_STRING:
    case CV_LIST: return true;
    }
    return true;
}

const char* ConfigValue::typeName(ConfigValueType t) {
    switch (t) {
    case CV_STRING: return "a text";
    case CV_INT: return "an integer";
    case CV_LONG: return "an integer";
    case CV_DOUBLE: return "a number";
    case CV_BOOL: return "true or false";
    case CV_LIST: return "a list";
    case CV_INT_LIST: return "a list of integers";
    }
    return "a value";
}
