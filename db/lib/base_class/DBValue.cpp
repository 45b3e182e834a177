/*
 * Binds one typed value to an ODBC parameter marker and prints it for traces, choosing the member
 * to use by _kind. bind() hands out addresses inside the object, so moving or changing a value
 * between binding and execution breaks the binding.
 */
#include "base_class/DBValue.h"

#include <sqlext.h>

#include <cstdio>

SQLRETURN DBValue::bind(SQLHSTMT stmt, SQLUSMALLINT index, SQLLEN* ind) const {
    // The pointers handed over stay valid: ODBC only reads them at execution.
    void* p = const_cast<void*>(static_cast<const void*>(&_int));
    switch (_kind) {
        case Null:
            *ind = SQL_NULL_DATA;
            // ODBC wants a type even for NULL; the indicator alone makes the value null.
            return SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                    nullptr, 0, ind);
        case Integer:
            *ind = 0;
            return SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                    p, 0, ind);
        case Real:
            *ind = 0;
            p = const_cast<void*>(static_cast<const void*>(&_real));
            return SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, p,
                                    0, ind);
        case Text: break;
    }
    *ind = static_cast<SQLLEN>(_text.size());
    // An empty text is declared with size 1 but keeps the indicator 0, so it arrives as an empty
    // string and not as NULL.
    SQLULEN width = _text.empty() ? 1 : _text.size();
    p = const_cast<char*>(_text.c_str());
    return SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, width, 0, p,
                            static_cast<SQLLEN>(_text.size() + 1), ind);
}

std::string DBValue::display() const {
    switch (_kind) {
        case Null: return "NULL";
        case Integer: return std::to_string(_int);
        case Real: {
            char buf[64];
            // Seventeen digits identify a double exactly, so 0.1 prints as 0.10000000000000001.
            snprintf(buf, sizeof buf, "%.17g", _real);
            return buf;
        }
        case Text: break;
    }
    std::string out = "'";
    // The text it's prints as 'it''s'.
    for (char c : _text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}
