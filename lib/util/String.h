#pragma once
// The framework's byte string. Short texts (up to 23 characters) live inside
// the object; longer ones on the heap. The data is never null and always ends
// with a NUL, so it can be handed to C functions as it stands.
#include <concepts>
#include <cstddef>
#include <functional>

// 0 when the texts are equal; a null text counts as the empty text.
int strcmpx(const char* a, const char* b);

class string {
public:
    static constexpr int INLINE_MAX = 23;  // longest text held inside the object

    string() noexcept;
    string(const char* text);               // null gives the empty string
    string(const char* text, int n);        // n bytes (may hold NULs)
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    explicit string(T v) : string() { appendDecimal(v); }
    string(const string& o);
    string(string&& o) noexcept;
    virtual ~string();

    string& operator=(const string& o);
    string& operator=(string&& o) noexcept;
    string& operator=(const char* text);

    string& assign(const char* p, int n);

    const char* data() const { return rep; }
    const char* c_str() const { return rep; }
    operator const char*() const { return rep; }
    int length() const { return len; }
    bool empty() const { return len == 0; }
    char operator[](int i) const { return rep[i]; }
    // True while the text lives in a heap array (exactly when length() > 23).
    bool usesHeap() const { return rep != fixed_rep; }

    string& operator+=(const string& o);
    string& operator+=(const char* text);
    string& operator+=(char c);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    string& operator+=(T v) { appendDecimal(v); return *this; }

    bool operator==(const char* text) const { return strcmpx(rep, text) == 0; }
    bool operator==(const string& o) const { return strcmpx(rep, o.rep) == 0; }
    bool operator!=(const char* text) const { return strcmpx(rep, text) != 0; }
    bool operator!=(const string& o) const { return strcmpx(rep, o.rep) != 0; }
    bool operator<(const string& o) const { return strcmpx(rep, o.rep) < 0; }

    // Removes leading and trailing blanks (white space) in place.
    string& strip();
    // Up to length characters from start (negative length: to the end); out of
    // range parts are clipped, so the result may be empty.
    string substr(int start, int length = -1) const;
    // Position of c, or of the text, at or after start; negative when absent.
    int find(char c, int start = 0) const;
    int find(const char* text, int start = 0) const;
    // Splits at the first occurrence of sep: head is the text before it, rest
    // the text after it. Without sep, head is the whole text and rest is empty;
    // the result is 1 when sep was found, else 0.
    int token(string& head, string& rest, const char* sep) const;
    // The text before the first c (the whole text when c is absent).
    string strtrunc(char c) const;
    // Puts the margin text in front of every line, in place.
    string& margin(const string& m);
    // Numeric syntax checks (surrounding blanks allowed).
    bool isint() const;
    bool isfloat() const;

private:
    void appendDecimal(long long v);
    void appendDecimal(unsigned long long v);
    template <std::integral T>
    void appendDecimal(T v) {
        if constexpr (std::is_signed_v<T>) appendDecimal(static_cast<long long>(v));
        else appendDecimal(static_cast<unsigned long long>(v));
    }
    void append(const char* p, int n);
    // Makes room for n characters; keeps the first `keep` characters.
    void reserveFor(int n, int keep);
    void setLength(int n);
    void release();

    char fixed_rep[INLINE_MAX + 1];
    char* rep;
    int len;
    int cap;  // usable characters behind rep (not counting the NUL)
};

using String = string;

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, char c);
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
string operator+(const string& a, T v) {
    string r(a);
    r += v;
    return r;
}
inline bool operator==(const char* a, const string& b) { return b == a; }
inline bool operator!=(const char* a, const string& b) { return b != a; }

template <>
struct std::hash<::string> {
    size_t operator()(const ::string& s) const noexcept;
};
