/*
 * Carries either SQL text with its bound values or a procedure name with its arguments in the same
 * members, with _call telling which; a null text or name becomes an empty string.
 */
#include "base_class/DBStatement.h"

DBStatement::DBStatement(const char* sql, std::vector<DBValue> values)
    : _sql(sql ? sql : ""), _values(std::move(values)) {}

DBStatement DBStatement::call(const char* procedure, std::vector<DBValue> args) {
    DBStatement s;
    s._call = true;
    s._sql = procedure ? procedure : "";
    s._values = std::move(args);
    return s;
}

// A call with one text argument n1 prints as NAME('n1'); a text with the values 5 and NULL prints
// as the SQL followed by [5, NULL].
string DBStatement::text() const {
    std::string s = _sql;
    if (_call) {
        s += '(';
        for (size_t i = 0; i < _values.size(); ++i) {
            if (i) s += ',';
            s += _values[i].display();
        }
        s += ')';
    } else if (!_values.empty()) {
        s += " [";
        for (size_t i = 0; i < _values.size(); ++i) {
            if (i) s += ", ";
            s += _values[i].display();
        }
        s += ']';
    }
    return string(s.data(), static_cast<int>(s.size()));
}
