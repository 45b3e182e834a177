/*
 * Formats plain printf conversions itself, in two passes over the format. The first records the
 * type of each argument and answers -1 for whatever is left to vsnprintf, before anything is
 * written to out. The arguments are then fetched in index order, as a va_list only moves forward,
 * and the second pass writes literals and values. The result is the full length of the text, even
 * if room cut it short.
 */
#include "util/QuickFormat.h"

#include <cstring>

namespace {

// None must stay 0: the zeroed kinds array in quickFormat reads it as an argument not yet seen.
enum Kind : unsigned char { None, Str, Chr, Int, UInt, Long, ULong, LLong, ULLong, Size };

struct Conv {
    int arg;      // 0-based argument index
    Kind kind;
    char letter;  // s c d u x X (i is d)
};

union Value {
    const char* s;
    long long i;
    unsigned long long u;
};

// n counts all text, stored or not, while at most room - 1 bytes are stored, which leaves a place
// for the terminator.
struct Out {
    char* p;
    size_t room;
    size_t n = 0;

    void put(const char* s, size_t len) {
        // Written as a sum because room - 1 would wrap for a room of 0. With room 8, n 5 and len
        // 4, two bytes are stored and n becomes 9.
        if (n + 1 < room) {
            const size_t fit = room - 1 - n;
            std::memcpy(p + n, s, len < fit ? len : fit);
        }
        n += len;
    }
    void put(char c) {
        if (n + 1 < room) p[n] = c;
        ++n;
    }
};

void putUnsigned(Out& o, unsigned long long v, int base, bool upper) {
    // The longest 64-bit value has 20 decimal digits. They are filled in from the end, and the do
    // loop gives "0" for zero.
    char digits[24];
    int i = sizeof digits;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[--i] = set[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    } while (v != 0);
    o.put(digits + i, sizeof digits - static_cast<size_t>(i));
}

// The conversion at f (just after its '%'): its kind, letter and length;
// false for anything this formatter leaves to vsnprintf.
bool parseConversion(const char*& f, int& position, Kind& kind, char& letter) {
    position = 0;
    if (*f >= '1' && *f <= '9') {
        int v = 0;
        const char* d = f;
        while (*d >= '0' && *d <= '9' && v <= QuickFormatMaxArgs) v = v * 10 + (*d++ - '0');
        if (*d != '$' || v > QuickFormatMaxArgs) return false;  // a width, or too far
        position = v;
        f = d + 1;
    }
    int longs = 0;
    bool size = false;
    if (*f == 'z') {
        size = true;
        ++f;
    } else {
        while (*f == 'l' && longs < 2) {
            ++longs;
            ++f;
        }
    }
    letter = *f;
    switch (letter) {
    case 's':
    case 'c':
        if (longs || size) return false;  // wide characters
        kind = letter == 's' ? Str : Chr;
        break;
    case 'd':
    case 'i':
        letter = 'd';
        // There is no signed kind for size_t, so "%zd" is refused.
        kind = size ? None : longs == 0 ? Int : longs == 1 ? Long : LLong;
        if (kind == None) return false;
        break;
    case 'u':
    case 'x':
    case 'X':
        kind = size ? Size : longs == 0 ? UInt : longs == 1 ? ULong : ULLong;
        break;
    default:
        // Flags, precisions, floating point and pointers end here, as does a '%' at the end of the
        // format.
        return false;
    }
    ++f;
    return true;
}

}  // namespace

int quickFormat(char* out, size_t room, const char* fmt, va_list ap) {
    Conv convs[QuickFormatMaxArgs];
    Kind kinds[QuickFormatMaxArgs] = {};
    int count = 0, args = 0;
    bool positional = false;
    for (const char* f = std::strchr(fmt, '%'); f != nullptr; f = std::strchr(f, '%')) {
        ++f;
        if (*f == '%') {
            ++f;
            continue;
        }
        int position;
        Kind kind;
        char letter;
        // The count is tested first, which keeps the writes to convs within the array.
        if (count == QuickFormatMaxArgs || !parseConversion(f, position, kind, letter)) return -1;
        if (count == 0) positional = position != 0;
        else if (positional != (position != 0)) return -1;
        // "%2$s %1$d" gives the indexes 1 and 0, so kinds becomes Int, Str and the int is fetched
        // first. A position runs from 1 to QuickFormatMaxArgs, so arg stays inside kinds.
        const int arg = positional ? position - 1 : count;
        // One argument read as two types is left to vsnprintf.
        if (kinds[arg] != None && kinds[arg] != kind) return -1;
        kinds[arg] = kind;
        if (arg + 1 > args) args = arg + 1;
        convs[count++] = Conv{arg, kind, letter};
    }
    Value values[QuickFormatMaxArgs];
    // Without its type an argument cannot be stepped over: "%2$d" alone is refused.
    for (int i = 0; i < args; ++i)
        if (kinds[i] == None) return -1;  // a positional argument never named
    va_list a;
    va_copy(a, ap);
    for (int i = 0; i < args; ++i) {
        switch (kinds[i]) {
        case Str: values[i].s = va_arg(a, const char*); break;
        // A char passed through "..." arrives promoted to int.
        case Chr:
        case Int: values[i].i = va_arg(a, int); break;
        case UInt: values[i].u = va_arg(a, unsigned); break;
        case Long: values[i].i = va_arg(a, long); break;
        case ULong: values[i].u = va_arg(a, unsigned long); break;
        case LLong: values[i].i = va_arg(a, long long); break;
        case ULLong: values[i].u = va_arg(a, unsigned long long); break;
        case Size: values[i].u = va_arg(a, size_t); break;
        case None: break;
        }
    }
    va_end(a);

    Out o{out, room};
    int next = 0;
    for (const char* f = fmt; *f;) {
        const char* lit = f;
        f = std::strchr(f, '%');
        if (f == nullptr) {
            o.put(lit, std::strlen(lit));
            break;
        }
        o.put(lit, static_cast<size_t>(f - lit));
        ++f;
        if (*f == '%') {
            o.put('%');
            ++f;
            continue;
        }
        int position;
        Kind kind;
        char letter;
        // Called only to move f past the conversion. It cannot fail, since the first pass accepted
        // the same text, and convs holds the results in the same order.
        parseConversion(f, position, kind, letter);
        const Conv& c = convs[next++];
        const Value& v = values[c.arg];
        switch (c.letter) {
        case 's': {
            const char* s = v.s ? v.s : "(null)";
            o.put(s, std::strlen(s));
            break;
        }
        case 'c': o.put(static_cast<char>(static_cast<unsigned char>(v.i))); break;
        case 'd':
            if (v.i < 0) {
                o.put('-');
                // Negated as unsigned, because the smallest long long has no positive counterpart;
                // -5 becomes 5.
                putUnsigned(o, 0ULL - static_cast<unsigned long long>(v.i), 10, false);
            } else {
                putUnsigned(o, static_cast<unsigned long long>(v.i), 10, false);
            }
            break;
        default: putUnsigned(o, v.u, c.letter == 'u' ? 10 : 16, c.letter == 'X'); break;
        }
    }
    if (room > 0) out[o.n < room ? o.n : room - 1] = '\0';
    return static_cast<int>(o.n);
}
