#pragma once
// One value handed to the database as a bound parameter: nothing (NULL), an
// integer, a real or a text. Values never become part of a statement's text.
#include <sql.h>

#include <concepts>
#include <cstdint>
#include <string>

#include "util/String.h"

class DBValue {
public:
    enum Kind { Null, Integer, Real, Text };

    DBValue() = default;
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) DBValue(T v)
        : _kind(Integer), _int(static_cast<int64_t>(v)) {}
    DBValue(double v) : _kind(Real), _real(v) {}
    DBValue(const char* v) : _kind(v ? Text : Null), _text(v ? v : "") {}
    DBValue(const string& v) : _kind(Text), _text(v.data(), static_cast<size_t>(v.length())) {}
    DBValue(const std::string& v) : _kind(Text), _text(v) {}

    Kind kind() const { return _kind; }
    int64_t integer() const { return _int; }
    double real() const { return _real; }
    const std::string& text() const { return _text; }

    // Binds the value as input parameter `index` of the statement; the value
    // and `*ind` must live until the statement has run.
    SQLRETURN bind(SQLHSTMT stmt, SQLUSMALLINT index, SQLLEN* ind) const;

    // Printable form for traces: numbers as digits, texts as SQL literals
    // with single quotes doubled, NULL as NULL.
    std::string display() const;

private:
    Kind _kind = Null;
    int64_t _int = 0;
    double _real = 0;
    std::string _text;
};
