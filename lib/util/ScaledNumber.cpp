/*
 * Converts between 64-bit amounts and their short text. format scales by thousands and prints two
 * decimals, while parse checks the number by hand, looks its suffix up in one of two tables, and
 * multiplies. The two are not inverses: format rounds and can print the prefix E, which parse does
 * not take.
 */
#include "util/ScaledNumber.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

ScaledNumber::ScaledNumber(int64_t value, const char* unit) : _value(value), _text(format(value, unit)) {}

string ScaledNumber::format(int64_t value, const char* unit) {
    static const char prefixes[] = "KMGTPE";
    if (unit == nullptr) unit = "";
    char buf[64];
    // The magnitude as unsigned, so that INT64_MIN has one.
    const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (mag < 1000) {
        if (*unit)
            snprintf(buf, sizeof buf, "%lld %s", static_cast<long long>(value), unit);
        else
            snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
        return string(buf);
    }
    long double scaled = static_cast<long double>(mag);
    int p = -1;
    // Step up while the shown value (two decimals) would reach 1000.00.
    while (p < 5 && (p < 0 || scaled >= 999.995L)) {
        scaled /= 1000.0L;
        ++p;
    }
    snprintf(buf, sizeof buf, "%s%.2Lf %c%s", value < 0 ? "-" : "", scaled, prefixes[p], unit);
    return string(buf);
}

namespace {

struct Suffix {
    const char* text;
    long double factor;
};

const Suffix byteSuffixes[] = {
    {"", 1.0L},          {"B", 1.0L},           {"K", 1e3L},           {"KB", 1e3L},
    {"M", 1e6L},         {"MB", 1e6L},          {"G", 1e9L},           {"GB", 1e9L},
    {"T", 1e12L},        {"TB", 1e12L},         {"P", 1e15L},          {"PB", 1e15L},
    {"KiB", 1024.0L},    {"MiB", 1048576.0L},   {"GiB", 1073741824.0L}, {"TiB", 1099511627776.0L},
    {"PiB", 1125899906842624.0L},
};

// There is no B here, so \"10 B\" is refused as a count. The empty entry matches a number without
// a suffix.
const Suffix countSuffixes[] = {
    {"", 1.0L}, {"K", 1e3L}, {"M", 1e6L}, {"G", 1e9L}, {"T", 1e12L},
};

}  // namespace

bool ScaledNumber::parse(const char* text, bool bytes, int64_t& out) {
    if (text == nullptr) return false;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    // Digits, at most one point, at least one digit: no exponents, no hex.
    int digits = 0;
    bool point = false;
    for (; *p; ++p) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            ++digits;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    // strtold gets only the characters accepted above; on the full text it would also take
    // exponents and hex. For \"1e3\" the number is 1 and the suffix \"e3\", which no table holds,
    // so parse fails.
    const std::string number(start, p);
    long double v = strtold(number.c_str(), nullptr);
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const char* suffix = p;
    const char* end = suffix + std::char_traits<char>::length(suffix);
    while (end > suffix && isspace(static_cast<unsigned char>(end[-1]))) --end;
    const std::string word(suffix, end);
    const Suffix* table = bytes ? byteSuffixes : countSuffixes;
    const size_t n = bytes ? std::size(byteSuffixes) : std::size(countSuffixes);
    for (size_t i = 0; i < n; ++i) {
        if (strcasecmp(word.c_str(), table[i].text) != 0) continue;
        // Halves round away from zero: a count of \"2.5\" gives 3 and \"-2.5\" gives -3. The
        // factor is applied first, so \"1.5 KiB\" is exactly 1536.
        const long double r = roundl(v * table[i].factor);
        // 2^63 and beyond do not fit.
        if (!(r < 9223372036854775808.0L) || !(r >= -9223372036854775808.0L)) return false;
        out = static_cast<int64_t>(r);
        return true;
    }
    return false;
}
