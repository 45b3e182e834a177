#include "util/HostName.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// The programs run in the "C" locale: case is ASCII case.
int lower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

// Length without one trailing "." (an absolute name is the same name).
size_t nameLength(const char* s) {
    size_t n = std::strlen(s);
    if (n > 1 && s[n - 1] == '.') --n;
    return n;
}

int compareN(const char* a, size_t na, const char* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        int d = lower(a[i]) - lower(b[i]);
        if (d) return d;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

bool isAddress(const char* s, size_t n) {
    char buf[64];
    if (n >= sizeof buf) return false;
    // Only hex digits, dots and colons make an address: a name is told
    // apart without the parse.
    for (size_t i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) && s[i] != '.' && s[i] != ':') return false;
    std::memcpy(buf, s, n);
    buf[n] = '\0';
    unsigned char addr[16];
    return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

size_t firstLabel(const char* s, size_t n) {
    const char* dot = static_cast<const char*>(std::memchr(s, '.', n));
    return dot ? static_cast<size_t>(dot - s) : n;
}

}  // namespace

int nameCompare(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    size_t na = nameLength(a), nb = nameLength(b);
    size_t la = firstLabel(a, na), lb = firstLabel(b, nb);
    bool bothQualified = la < na && lb < nb;
    if (bothQualified || isAddress(a, na) || isAddress(b, nb)) return compareN(a, na, b, nb);
    return compareN(a, la, b, lb);
}

string canonicalHostKey(const char* name) {
    if (!name) return string();
    const size_t l = firstLabel(name, nameLength(name));
    // Lowered aside and made a string once: every machine table lookup
    // makes one.
    char small[64];
    std::string big;
    char* out = small;
    if (l > sizeof small) {
        big.resize(l);
        out = big.data();
    }
    for (size_t i = 0; i < l; ++i) out[i] = static_cast<char>(lower(name[i]));
    return string(out, static_cast<int>(l));
}
