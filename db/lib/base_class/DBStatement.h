#pragma once
// A statement for TxObject::execStmt: either a fixed text with ? markers and
// the values bound to them, or a call of one of the schema's stored
// procedures with its arguments.
#include <string>
#include <vector>

#include "base_class/DBValue.h"
#include "util/String.h"

class DBStatement {
public:
    // `sql` is the program's own text; outside data goes into `values`.
    explicit DBStatement(const char* sql, std::vector<DBValue> values = {});
    static DBStatement call(const char* procedure, std::vector<DBValue> args);

    bool isCall() const { return _call; }
    const std::string& sql() const { return _sql; }  // the procedure's name for a call
    const std::vector<DBValue>& values() const { return _values; }

    // Printable form for traces: a call as NAME('arg', ...), a text with its
    // values listed after it.
    string text() const;

private:
    DBStatement() = default;
    bool _call = false;
    std::string _sql;
    std::vector<DBValue> _values;
};
