#pragma once
// A signed 64-bit amount with a unit label ("B" for bytes, "" for a plain
// count), shown in decimal units so that a reader sees its size at a glance:
//
//   below 1,000 in magnitude   the whole number and the unit: "512 B", "-1 B", "37"
//   from 1,000 on              two decimals, a prefix K M G T P E (powers of
//                              1,000) and the unit: "4.19 MB", "1.50 K"
//
// A value that would round to "1000.00" at one prefix is shown at the next
// ("1.00 MB" for 999,999 B). The text form is fixed: mails and logs carry it.
//
// parse reads the amounts of the configuration: an optional sign, a number
// (a fraction allowed), optional blanks and a suffix, any case. Byte amounts
// take B, K/KB, M/MB, G/GB, T/TB, P/PB (powers of 1,000) and KiB, MiB, GiB,
// TiB, PiB (powers of 1,024); counts take K, M, G, T (powers of 1,000). No
// suffix: the number itself. The result is rounded to a whole amount.
#include <cstdint>

#include "util/String.h"

class ScaledNumber {
public:
    ScaledNumber(int64_t value, const char* unit);

    int64_t value() const { return _value; }
    const string& text() const { return _text; }
    const char* c_str() const { return _text.data(); }
    operator const char*() const { return _text.data(); }

    static string format(int64_t value, const char* unit);
    // True and out set when the whole text is an amount (bytes: byte
    // suffixes, else count suffixes) within 64 bits; else false, out untouched.
    static bool parse(const char* text, bool bytes, int64_t& out);

private:
    int64_t _value;
    string _text;
};
