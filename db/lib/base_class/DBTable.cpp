/*
 * Generates the SQL, parameter bindings and row reads of a table object from its columnInfo() and
 * field() pairs. The order of selectedColumns() ties the parts together: the select, insert and
 * update builders, bind_param() and fetch_col() all walk it, so the selection must stay the same
 * from building a statement to binding or fetching with it. _ind keeps one length or null
 * indicator per column, indexed by column number and not by parameter position. Builders return an
 * empty string when they have no table name or, except for delete, no selected column.
 */
#include "base_class/DBTable.h"

#include <sqlext.h>

#include <string>

// The name must not be null. An inner quote is doubled, so a"b becomes "a""b".
std::string DBTable::quoteName(const char* name) {
    std::string q = "\"";
    for (const char* p = name; *p; ++p) {
        if (*p == '"') q += '"';
        q += *p;
    }
    q += '"';
    return q;
}

// Binds no result buffers: fetch_col() pulls each value with SQLGetData instead, which lets texts
// have any length. Only the indicators are reset.
SQLRETURN DBTable::bind_col(SQLHDBC, SQLHSTMT) {
    _ind.assign(static_cast<size_t>(columnCount()), 0);
    return SQL_SUCCESS;
}

// ODBC reads the fields and indicators when the statement runs, so this object must live and stay
// unchanged until then. With columns 0 and 3 selected, column 3 becomes parameter 2 but still uses
// _ind[3]. The indicators hold 0 or a text length, so a field is sent as a value and not as NULL.
SQLRETURN DBTable::bind_param(SQLHDBC, SQLHSTMT stmt) {
    _ind.assign(static_cast<size_t>(columnCount()), 0);
    SQLUSMALLINT n = 0;
    for (int i : selectedColumns()) {
        const DBColumn* c = columnInfo(i);
        DBField f = field(i);
        SQLLEN* ind = &_ind[i];
        SQLRETURN rc = SQL_ERROR;
        ++n;
        switch (f.type) {
            case DBType::Integer:
                rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                      f.where, 0, ind);
                break;
            case DBType::BigInt:
                rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                      f.where, 0, ind);
                break;
            case DBType::Double:
                rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                      f.where, 0, ind);
                break;
            case DBType::Text: {
                const string& s = *static_cast<const string*>(f.where);
                *ind = s.length();
                // Declares the larger of the column's width and the actual length: 300 characters
                // for a 256-wide column are declared as 300, which leaves the length check to the
                // database. A character parameter needs a nonzero size, hence the 1.
                SQLULEN width = static_cast<SQLULEN>(c->width > s.length() ? c->width : s.length());
                if (width == 0) width = 1;
                rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, width, 0,
                                      const_cast<char*>(s.data()), s.length() + 1, ind);
                break;
            }
        }
        if (!SQL_SUCCEEDED(rc)) return rc;
    }
    return SQL_SUCCESS;
}

namespace {
// Reads a text column of any length piece by piece.
SQLRETURN readText(SQLHSTMT stmt, SQLUSMALLINT col, string& out, SQLLEN& ind) {
    // Each SQLGetData call continues where the last one stopped. A text of 2500 bytes arrives as
    // pieces of 1023, 1023 and 454.
    std::string acc;
    char buf[1024];
    for (;;) {
        SQLLEN got = 0;
        SQLRETURN rc = SQLGetData(stmt, col, SQL_C_CHAR, buf, sizeof buf, &got);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return rc;
        // NULL reads as an empty text; only the indicator still tells the two apart.
        if (got == SQL_NULL_DATA) {
            ind = SQL_NULL_DATA;
            out = "";
            return SQL_SUCCESS;
        }
        // got is the length remaining before this call, or SQL_NO_TOTAL when the driver cannot
        // tell. The terminator takes one byte of the buffer, so 1024 or more means a cut piece
        // with 1023 usable bytes, while 1023 fits whole. Testing got as well keeps other warnings
        // from being taken for truncation.
        if (rc == SQL_SUCCESS_WITH_INFO && (got == SQL_NO_TOTAL || got >= SQLLEN(sizeof buf))) {
            acc.append(buf, sizeof buf - 1);
            continue;
        }
        acc.append(buf, static_cast<size_t>(got));
        break;
    }
    ind = static_cast<SQLLEN>(acc.size());
    out.assign(acc.data(), static_cast<int>(acc.size()));
    return SQL_SUCCESS;
}
}  // namespace

// Needs a cursor standing on a row whose result columns follow the current selection. The first
// failing column ends the read, and fields before it already hold the new row.
SQLRETURN DBTable::fetch_col(SQLHDBC, SQLHSTMT stmt) {
    _ind.assign(static_cast<size_t>(columnCount()), 0);
    SQLUSMALLINT n = 0;
    for (int i : selectedColumns()) {
        DBField f = field(i);
        SQLLEN* ind = &_ind[i];
        SQLRETURN rc = SQL_ERROR;
        ++n;
        switch (f.type) {
            case DBType::Integer:
                rc = SQLGetData(stmt, n, SQL_C_SLONG, f.where, 0, ind);
                // SQLGetData leaves the buffer untouched on NULL, so without this reset the field
                // would keep the value of the previous row.
                if (SQL_SUCCEEDED(rc) && *ind == SQL_NULL_DATA) *static_cast<int*>(f.where) = 0;
                break;
            case DBType::BigInt:
                rc = SQLGetData(stmt, n, SQL_C_SBIGINT, f.where, 0, ind);
                if (SQL_SUCCEEDED(rc) && *ind == SQL_NULL_DATA) *static_cast<int64_t*>(f.where) = 0;
                break;
            case DBType::Double:
                // Also serves the select with exactReals, where the driver converts the digits of
                // the text back to a double.
                rc = SQLGetData(stmt, n, SQL_C_DOUBLE, f.where, 0, ind);
                if (SQL_SUCCEEDED(rc) && *ind == SQL_NULL_DATA) *static_cast<double*>(f.where) = 0;
                break;
            case DBType::Text: rc = readText(stmt, n, *static_cast<string*>(f.where), *ind); break;
        }
        if (!SQL_SUCCEEDED(rc)) return rc;
    }
    return SQL_SUCCESS;
}

// Prints every column, selected or not. The cast is needed because field() is not const; the
// fields are only read here.
void DBTable::dump(std::ostream& out) const {
    out << (tableName() ? tableName() : "?") << ":";
    auto* self = const_cast<DBTable*>(this);
    for (int i = 0; i < columnCount(); ++i) {
        DBField f = self->field(i);
        out << ' ' << columnInfo(i)->name << '=';
        switch (f.type) {
            case DBType::Integer: out << *static_cast<int*>(f.where); break;
            case DBType::BigInt: out << *static_cast<int64_t*>(f.where); break;
            case DBType::Double: out << *static_cast<double*>(f.where); break;
            case DBType::Text: out << static_cast<string*>(f.where)->c_str(); break;
        }
    }
    out << '\n';
}

namespace {
// With the suffix "=?" two columns give "host_name"=?,"master_host"=? for an update; an empty
// suffix gives the plain list for an insert.
std::string columnList(const DBTable& t, const std::vector<int>& cols, const char* suffix) {
    std::string s;
    for (size_t k = 0; k < cols.size(); ++k) {
        if (k) s += ',';
        s += DBTable::quoteName(t.columnInfo(cols[k])->name);
        s += suffix;
    }
    return s;
}
string toString(const std::string& s) {
    return string(s.data(), static_cast<int>(s.size()));
}
}  // namespace

string DBTable::getSelectStatement(bool where) {
    return getSelectStatement(where, false);
}

string DBTable::getSelectStatement(bool where, bool exactReals) {
    std::vector<int> cols = selectedColumns();
    if (cols.empty() || tableName() == nullptr) return string();
    std::string list;
    for (size_t k = 0; k < cols.size(); ++k) {
        const DBColumn* c = columnInfo(cols[k]);
        std::string q = quoteName(c->name);
        if (k) list += ',';
        // Seventeen significant digits are enough to restore any finite double, and the ! flag
        // lifts SQLite's usual limit of 16. The CASE keeps NULL as NULL, which printf would turn
        // into a number.
        if (exactReals && c->type == DBType::Double)
            list += "CASE WHEN " + q + " IS NULL THEN NULL ELSE printf('%!.17g'," + q + ") END";
        else
            list += q;
    }
    std::string s = "SELECT " + list + " FROM " + quoteName(tableName());
    // The text ends after the keyword; the caller must append the condition.
    if (where) s += " WHERE ";
    return toString(s);
}

string DBTable::getInsertStatement() {
    std::vector<int> cols = selectedColumns();
    if (cols.empty() || tableName() == nullptr) return string();
    std::string s =
        "INSERT INTO " + quoteName(tableName()) + " (" + columnList(*this, cols, "") + ") VALUES (";
    for (size_t k = 0; k < cols.size(); ++k) s += k ? ",?" : "?";
    s += ")";
    return toString(s);
}

// The SET markers come first, so with two selected columns the first marker of an appended
// condition is parameter 3.
string DBTable::getUpdateStatement(bool where) {
    std::vector<int> cols = selectedColumns();
    if (cols.empty() || tableName() == nullptr) return string();
    std::string s = "UPDATE " + quoteName(tableName()) + " SET " + columnList(*this, cols, "=?");
    if (where) s += " WHERE ";
    return toString(s);
}

// Uses no column selection. Without a condition the statement removes every row.
string DBTable::getDeleteStatement(bool where) {
    if (tableName() == nullptr) return string();
    std::string s = "DELETE FROM " + quoteName(tableName());
    if (where) s += " WHERE ";
    return toString(s);
}
