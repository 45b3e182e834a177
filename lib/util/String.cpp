/*
 * Implements a byte string whose rep points either at the buffer inside the object or at a heap
 * array. Text is mostly written through assign and append: reserveFor picks the storage, the bytes
 * are copied, then setLength records the length and writes the NUL. Edits such as strip and margin
 * build a second string and move it in, so source and target do not overlap. Comparison and
 * hashing stop at the first NUL, while copying and searching go by len.
 */
#include "util/String.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int strcmpx(const char* a, const char* b) {
    return std::strcmp(a ? a : "", b ? b : "");
}

string::string() noexcept : rep(fixed_rep), len(0), cap(INLINE_MAX) { fixed_rep[0] = '\0'; }

string::string(const char* text) : string() {
    if (text) append(text, static_cast<int>(std::strlen(text)));
}

string::string(const char* text, int n) : string() {
    if (text && n > 0) append(text, n);
}

string::string(const string& o) : string() { append(o.rep, o.len); }

string::string(string&& o) noexcept : string() {
    if (o.usesHeap()) {
        rep = o.rep;
        len = o.len;
        cap = o.cap;
        // The heap array must have one owner: o goes back to its inline buffer, so its destructor
        // does not free what was taken.
        o.rep = o.fixed_rep;
        o.cap = INLINE_MAX;
    } else {
        std::memcpy(fixed_rep, o.fixed_rep, static_cast<size_t>(o.len) + 1);
        len = o.len;
    }
    o.len = 0;
    o.fixed_rep[0] = '\0';
}

string::~string() {
    release();
    rep = nullptr;
    len = 0;
}

// Leaves len and the inline text as they were, so the caller must set both afterwards.
void string::release() {
    if (rep != fixed_rep) delete[] rep;
    rep = fixed_rep;
    cap = INLINE_MAX;
}

string& string::operator=(const string& o) {
    if (this != &o) assign(o.rep, o.len);
    return *this;
}

string& string::operator=(string&& o) noexcept {
    // Without this check release would free the very array about to be taken over.
    if (this == &o) return *this;
    release();
    if (o.usesHeap()) {
        rep = o.rep;
        len = o.len;
        cap = o.cap;
        o.rep = o.fixed_rep;
        o.cap = INLINE_MAX;
    } else {
        std::memcpy(fixed_rep, o.fixed_rep, static_cast<size_t>(o.len) + 1);
        len = o.len;
    }
    o.len = 0;
    o.fixed_rep[0] = '\0';
    return *this;
}

string& string::operator=(const char* text) {
    if (!text) return assign("", 0);
    return assign(text, static_cast<int>(std::strlen(text)));
}

string& string::assign(const char* p, int n) {
    if (!p || n < 0) n = 0;
    // Short text into inline storage, the usual case of a decoded field.
    if (rep == fixed_rep && n <= INLINE_MAX && (p > fixed_rep + INLINE_MAX || p + n <= fixed_rep)) {
        std::memcpy(fixed_rep, p, static_cast<size_t>(n));
        fixed_rep[n] = '\0';
        len = n;
        return *this;
    }
    // p may point into our own text: copy it aside before the storage changes.
    if (p >= rep && p <= rep + len) {
        string tmp(p, n);
        *this = static_cast<string&&>(tmp);
        return *this;
    }
    reserveFor(n, 0);
    if (n) std::memcpy(rep, p, static_cast<size_t>(n));
    setLength(n);
    return *this;
}

void string::reserveFor(int n, int keep) {
    if (n <= INLINE_MAX) {
        if (rep != fixed_rep) {
            std::memcpy(fixed_rep, rep, static_cast<size_t>(keep));
            delete[] rep;
            rep = fixed_rep;
            cap = INLINE_MAX;
        }
        return;
    }
    if (rep != fixed_rep && n <= cap) return;
    int newCap = rep != fixed_rep ? cap : 0;
    if (newCap < n) newCap = n;
    // Doubling keeps a run of appends from copying each time: the 24th character gets a cap of
    // exactly 24, the 25th raises it to 48. Testing newCap first keeps cap * 2 from overflowing,
    // as cap is not above newCap here.
    if (rep != fixed_rep && newCap < INT_MAX / 2 && newCap < cap * 2) newCap = cap * 2;
    // The old array is read before it is deleted, and a throwing new leaves the string unchanged.
    char* p = new char[static_cast<size_t>(newCap) + 1];
    if (keep) std::memcpy(p, rep, static_cast<size_t>(keep));
    if (rep != fixed_rep) delete[] rep;
    rep = p;
    cap = newCap;
}

void string::setLength(int n) {
    len = n;
    rep[n] = '\0';
}

void string::append(const char* p, int n) {
    if (n <= 0) return;
    if (p >= rep && p <= rep + len) {  // appending (part of) ourselves
        // reserveFor may free the array p points into, so s += s goes through a copy that lies
        // outside rep.
        string tmp(p, n);
        append(tmp.rep, tmp.len);
        return;
    }
    int n0 = len;
    reserveFor(n0 + n, n0);
    std::memcpy(rep + n0, p, static_cast<size_t>(n));
    setLength(n0 + n);
}

void string::appendDecimal(long long v) {
    // A 64-bit value needs at most 20 characters, so to_chars cannot run out of room; it writes no
    // NUL, hence the length from r.ptr.
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    append(buf, static_cast<int>(r.ptr - buf));
}

void string::appendDecimal(unsigned long long v) {
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    append(buf, static_cast<int>(r.ptr - buf));
}

string& string::operator+=(const string& o) {
    append(o.rep, o.len);
    return *this;
}

string& string::operator+=(const char* text) {
    if (text) append(text, static_cast<int>(std::strlen(text)));
    return *this;
}

string& string::operator+=(char c) {
    append(&c, 1);
    return *this;
}

// The cast matters: std::isspace is undefined for a negative char, which bytes above 127 become
// where char is signed.
static bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

string& string::strip() {
    int b = 0, e = len;
    while (b < e && blank(rep[b])) ++b;
    while (e > b && blank(rep[e - 1])) --e;
    if (b == 0 && e == len) return *this;
    string tmp(rep + b, e - b);
    *this = static_cast<string&&>(tmp);
    return *this;
}

string string::substr(int start, int length) const {
    if (start < 0) start = 0;
    if (start >= len) return string();
    int avail = len - start;
    if (length < 0 || length > avail) length = avail;
    return string(rep + start, length);
}

int string::find(char c, int start) const {
    if (start < 0) start = 0;
    for (int i = start; i < len; ++i)
        if (rep[i] == c) return i;
    return -1;
}

int string::find(const char* text, int start) const {
    if (!text) return -1;
    if (start < 0) start = 0;
    int n = static_cast<int>(std::strlen(text));
    // An empty text matches at once, at start, provided start is not past len.
    for (int i = start; i + n <= len; ++i)
        if (std::memcmp(rep + i, text, static_cast<size_t>(n)) == 0) return i;
    return -1;
}

int string::token(string& head, string& rest, const char* sep) const {
    int at = (sep && *sep) ? find(sep) : -1;
    if (at < 0) {
        string whole(*this);  // head or rest may be *this
        rest = "";
        head = static_cast<string&&>(whole);
        return 0;
    }
    int n = static_cast<int>(std::strlen(sep));
    // Both parts are built before either target is written, as head or rest may be this string.
    // For "a=b=c" and "=", at is 1, giving "a" and the three bytes "b=c".
    string h(rep, at), r(rep + at + n, len - at - n);
    head = static_cast<string&&>(h);
    rest = static_cast<string&&>(r);
    return 1;
}

string string::strtrunc(char c) const {
    int at = find(c);
    return at < 0 ? string(*this) : string(rep, at);
}

string& string::margin(const string& m) {
    if (len == 0 || m.len == 0) return *this;
    string out;
    bool lineStart = true;
    for (int i = 0; i < len; ++i) {
        // The margin waits for the next character, so "a\nb\n" gets two margins and none after the
        // last newline.
        if (lineStart) out += m;
        out += rep[i];
        lineStart = rep[i] == '\n';
    }
    *this = static_cast<string&&>(out);
    return *this;
}

bool string::isint() const {
    string t(*this);
    t.strip();
    const char* p = t.rep;
    if (*p == '+' || *p == '-') ++p;
    if (!*p) return false;
    for (; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool string::isfloat() const {
    string t(*this);
    t.strip();
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    std::strtod(t.rep, &end);
    // end must have moved and reached the NUL: "1.5x" stops early and fails. strtod also takes
    // exponents, hex, inf and nan.
    return end && *end == '\0' && end != t.rep;
}

string operator+(const string& a, const string& b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const char* a, const string& b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const string& a, char c) {
    string r(a);
    r += c;
    return r;
}

size_t std::hash<::string>::operator()(const ::string& s) const noexcept {
    size_t h = 0;
    // Stops at the NUL as operator== does, so equal strings hash alike; "ab" gives 97 * 5 + 98 =
    // 583.
    for (const char* p = s.data(); *p; ++p) h = h * 5 + static_cast<unsigned char>(*p);
    return h;
}
