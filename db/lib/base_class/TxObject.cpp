/*
 * Turns table objects, conditions and ready statements into prepared ODBC statements on one
 * connection. The record supplies the statement text and column values, the condition its WHERE
 * text and values; run() binds both, executes and notes the row count. query() leaves its
 * statement in _cursor, from which fetch() reads until the end, while other statements go back to
 * the connection at once. There is one cursor at a time: a new query, commit, rollback and the
 * destructor close it. Failed statements return a non-zero status and leave their text in _error.
 */
#include "base_class/TxObject.h"

#include <sqlext.h>

#include <cctype>
#include <cstring>

#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBObj.h"
#include "base_class/DBSchema.h"
#include "base_class/DBTable.h"
#include "base_class/DBTrace.h"
#include "util/dprintf.h"

// Automatic commit being off means the caller is already inside a transaction, which must stay
// open. This is decided once: a later setAutoCommit() does not change _ownsSession.
TxObject::TxObject(DBConnection* conn) : _conn(conn) {
    _ownsSession = _conn == nullptr || _conn->autoCommit();
}

// With no connection to check out, _conn is null and statements end in NO_CONNECTION. _ownsSession
// keeps its default of true, so a pooled connection is reset before it goes back.
TxObject::TxObject(DBConnectionPool* pool) : _pool(pool) {
    if (_pool != nullptr) _conn = _pool->checkout();
}

// The order matters: the cursor's statement belongs to the connection and goes back first, then
// the session is reset, and last the pool may hand the connection to another user.
TxObject::~TxObject() {
    closeCursor();
    if (_conn == nullptr) return;
    // A transaction the caller had open before this object is the caller's.
    if (_ownsSession) _conn->resetSession();
    if (_pool != nullptr) _pool->checkin(_conn);
}

const string& TxObject::lastError() const {
    return _error;
}

int TxObject::fail(const char* state, const char* text, const char* what) {
    if (_conn != nullptr) {
        _conn->recordError(state, text, what);
        _error = _conn->lastError();
    } else {
        _error = string("[") + state + "] " + text;
    }
    return SQL_ERROR;
}

// May be called with no cursor open. The bound values are dropped after the statement is given
// back, since until then it may point into them.
void TxObject::closeCursor() {
    if (_cursor != SQL_NULL_HSTMT && _conn != nullptr) _conn->giveStatement(_cursor, true);
    _cursor = SQL_NULL_HSTMT;
    _cursorTable = nullptr;
    _cursorValues.clear();
    _cursorInd.clear();
}

int TxObject::setAutoCommit(bool on) {
    if (_conn == nullptr || !_conn->isConnected()) return NO_CONNECTION;
    int rc = _conn->setAutoCommit(on);
    if (rc != 0) _error = _conn->lastError();
    return rc;
}

// Checks the connection, opens the transaction when one is needed and
// prepares the statement; 0, or the failure to hand back.
int TxObject::prepare(const std::string& sql, SQLHSTMT& st) {
    if (_conn == nullptr || !_conn->isConnected()) {
        _error = "[08003] no connection";
        return NO_CONNECTION;
    }
    int rc = _conn->beginIfNeeded();
    if (rc != 0) {
        _error = _conn->lastError();
        return rc;
    }
    st = _conn->takeStatement(sql);
    if (st == SQL_NULL_HSTMT) {
        _error = _conn->lastError();
        return SQL_ERROR;
    }
    if (dbtrace_enabled()) dprintfx(D_SPOOL, "DB: %s\n", sql.c_str());
    return 0;
}

int TxObject::run(const std::string& sql, DBObj* params, const std::vector<DBValue>& values,
                  const char* what, bool keepCursor) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (int rc = prepare(sql, st); rc != 0) return rc;
    SQLRETURN r = SQL_SUCCESS;
    SQLUSMALLINT next = 1;
    if (params != nullptr) {
        r = params->bind_param(_conn->handle(), st);
        // ODBC numbers parameters from 1, and the record's columns come first in the text. In
        // UPDATE t SET a=?, b=? WHERE c=? the record binds 1 and 2, so next is 3 for the
        // condition's value.
        next = static_cast<SQLUSMALLINT>(params->selectedColumns().size() + 1);
    }
    // The statement keeps addresses handed to bind(), and a cursor outlives this call, so the
    // values are copied here. ind has its full size from the start because growing it could move
    // its elements.
    std::vector<DBValue> vals = values;
    std::vector<SQLLEN> ind(vals.size(), 0);
    for (size_t i = 0; SQL_SUCCEEDED(r) && i < vals.size(); ++i)
        r = vals[i].bind(st, static_cast<SQLUSMALLINT>(next + i), &ind[i]);
    if (SQL_SUCCEEDED(r)) r = SQLExecute(st);
    // SQL_NO_DATA does not pass SQL_SUCCEEDED, so it is handled before the error branch; otherwise
    // an update matching no row would count as a failure.
    if (r == SQL_NO_DATA) {
        // A searched update or delete that matched nothing.
        _rows = 0;
        _conn->giveStatement(st, true);
        return 0;
    }
    if (!SQL_SUCCEEDED(r)) {
        // The diagnostics hang on the statement handle, so they are recorded before it is given
        // back.
        _conn->recordError(SQL_HANDLE_STMT, st, what);
        _error = _conn->lastError();
        _conn->giveStatement(st, false);
        return r;
    }
    SQLLEN rows = 0;
    if (SQL_SUCCEEDED(SQLRowCount(st, &rows))) _rows = rows;
    if (keepCursor) {
        // swap() exchanges the buffers and leaves the elements where they are, so the bound
        // addresses stay valid while the cursor is open.
        _cursor = st;
        _cursorValues.swap(vals);
        _cursorInd.swap(ind);
    } else {
        _conn->giveStatement(st, true);
    }
    return 0;
}

int TxObject::query(DBObj& rec, const DBCondition& cond) {
    const char* fn = "int TxObject::query(DBObj&, const DBCondition&)";
    closeCursor();
    std::string where, order, err;
    if (!cond.render(rec, where, order, err)) return fail("42S22", err.c_str(), fn);
    string base;
    auto* table = dynamic_cast<DBTable*>(&rec);
    if (table != nullptr && _conn != nullptr && _conn->kind() == DBConnection::SQLITE)
        base = table->getSelectStatement(!where.empty(), true);
    else
        base = rec.getSelectStatement(!where.empty());
    if (base.empty()) return fail("HY000", "the table object supplies no select statement", fn);
    // The rendered condition comes without the keyword, as count() shows by adding WHERE itself;
    // here the select statement has to end with it when told that a condition follows.
    std::string sql = std::string(base.c_str()) + where + order;
    int rc = run(sql, nullptr, cond.values(), fn, true);
    if (rc != 0) return rc;
    _cursorTable = rec.tableName();
    _cursorMask = rec.bitMap();
    rec.bind_col(_conn->handle(), _cursor);
    return 0;
}

int TxObject::fetch(DBObj& rec) {
    const char* fn = "int TxObject::fetch(DBObj&)";
    if (_cursor == SQL_NULL_HSTMT) return fail("24000", "no open query", fn);
    // Tables are compared by name, so another object of the same table may receive the rows, such
    // as a fresh record for each row.
    if (rec.tableName() == nullptr || strcmp(rec.tableName(), _cursorTable) != 0)
        return fail("HY000", "the row belongs to another table than the query", fn);
    SQLRETURN r = SQLFetch(_cursor);
    if (r == SQL_NO_DATA) {
        closeCursor();
        return NO_DATA;
    }
    if (SQL_SUCCEEDED(r)) {
        uint64_t mask = rec.bitMap();
        // The result has the columns chosen at query time, so the record reads with that mask and
        // then gets its own back. After a query with mask 0x5 there are two columns; a record with
        // mask 0x7 would look for a third.
        rec.setBitMap(_cursorMask);
        r = rec.fetch_col(_conn->handle(), _cursor);
        rec.setBitMap(mask);
        if (SQL_SUCCEEDED(r)) return 0;
    }
    _conn->recordError(SQL_HANDLE_STMT, _cursor, fn);
    _error = _conn->lastError();
    if (_cursor != SQL_NULL_HSTMT) _conn->giveStatement(_cursor, false);
    _cursor = SQL_NULL_HSTMT;
    _cursorTable = nullptr;
    return r == SQL_SUCCESS_WITH_INFO ? SQL_ERROR : r;
}

int TxObject::close(DBObj&) {
    closeCursor();
    return 0;
}

int TxObject::count(DBObj& rec, const DBCondition& cond) {
    const char* fn = "int TxObject::count(DBObj&, const DBCondition&)";
    if (rec.tableName() == nullptr) return fail("HY000", "the table object maps no table", fn);
    std::string where, order, err;
    if (!cond.render(rec, where, order, err)) return fail("42S22", err.c_str(), fn);
    std::string sql = "SELECT COUNT(*) FROM " + DBTable::quoteName(rec.tableName());
    if (!where.empty()) sql += " WHERE " + where;
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (int rc = prepare(sql, st); rc != 0) return rc;
    std::vector<DBValue> vals = cond.values();
    std::vector<SQLLEN> ind(vals.size(), 0);
    SQLRETURN r = SQL_SUCCESS;
    for (size_t i = 0; SQL_SUCCEEDED(r) && i < vals.size(); ++i)
        r = vals[i].bind(st, static_cast<SQLUSMALLINT>(i + 1), &ind[i]);
    if (SQL_SUCCEEDED(r)) r = SQLExecute(st);
    if (SQL_SUCCEEDED(r)) r = SQLFetch(st);
    SQLBIGINT n = 0;
    SQLLEN nind = 0;
    if (SQL_SUCCEEDED(r)) r = SQLGetData(st, 1, SQL_C_SBIGINT, &n, 0, &nind);
    if (!SQL_SUCCEEDED(r)) {
        _conn->recordError(SQL_HANDLE_STMT, st, fn);
        _error = _conn->lastError();
        _conn->giveStatement(st, false);
        // A count query yields one row, so finding none is an error. Handing on SQL_NO_DATA, which
        // is 100, would read as a count of 100.
        return r == SQL_NO_DATA ? SQL_ERROR : r;
    }
    _conn->giveStatement(st, true);
    return static_cast<int>(n);
}

int TxObject::insert(DBObj& rec) {
    const char* fn = "int TxObject::insert(DBObj&)";
    string sql = rec.getInsertStatement();
    if (sql.empty()) return fail("HY000", "the table object supplies no insert statement", fn);
    return run(sql.c_str(), &rec, {}, fn, false);
}

int TxObject::update(DBObj& rec, const DBCondition& cond) {
    const char* fn = "int TxObject::update(DBObj&, const DBCondition&)";
    std::string where, order, err;
    if (!cond.render(rec, where, order, err)) return fail("42S22", err.c_str(), fn);
    string base = rec.getUpdateStatement(!where.empty());
    if (base.empty()) return fail("HY000", "the table object supplies no update statement", fn);
    return run(std::string(base.c_str()) + where, &rec, cond.values(), fn, false);
}

int TxObject::del(DBObj& rec, const DBCondition& cond) {
    const char* fn = "int TxObject::del(DBObj&, const DBCondition&)";
    std::string where, order, err;
    if (!cond.render(rec, where, order, err)) return fail("42S22", err.c_str(), fn);
    string base = rec.getDeleteStatement(!where.empty());
    if (base.empty()) return fail("HY000", "the table object supplies no delete statement", fn);
    return run(std::string(base.c_str()) + where, nullptr, cond.values(), fn, false);
}

int TxObject::execStmt(const DBStatement& stmt) {
    if (stmt.isCall()) return runCall(stmt);
    if (stmt.sql().empty())
        return fail("HY000", "empty statement", "int TxObject::execStmt(const DBStatement&)");
    return run(stmt.sql(), nullptr, stmt.values(), "int TxObject::execStmt(const DBStatement&)",
               false);
}

namespace {
// A procedure name cannot be a bound parameter and goes into the SQL text, so it is held to
// letters, digits and underscores: sp_1 passes; 1sp, a.b and an empty name do not. The casts
// matter because isalpha() and isalnum() are undefined for negative char values.
bool plainName(const std::string& s) {
    if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}
}  // namespace

int TxObject::runCall(const DBStatement& stmt) {
    const char* fn = "int TxObject::execStmt(const DBStatement&)";
    if (_conn == nullptr || !_conn->isConnected()) {
        _error = "[08003] no connection";
        return NO_CONNECTION;
    }
    const std::string& name = stmt.sql();
    if (!plainName(name)) return fail("42602", "invalid procedure name", fn);
    const std::vector<DBValue>& args = stmt.values();

    if (_conn->kind() != DBConnection::SQLITE) {
        std::string sql;
        if (_conn->kind() == DBConnection::POSTGRESQL) {
            // PostgreSQL picks a function by its argument types, which a bare ? does not tell, so
            // each one is cast. An integer and a text argument give (CAST(? AS BIGINT),CAST(? AS
            // VARCHAR)) after the quoted name.
            sql = "SELECT " + DBTable::quoteName(name.c_str()) + "(";
            for (size_t i = 0; i < args.size(); ++i) {
                if (i) sql += ",";
                switch (args[i].kind()) {
                    case DBValue::Integer: sql += "CAST(? AS BIGINT)"; break;
                    case DBValue::Real: sql += "CAST(? AS DOUBLE PRECISION)"; break;
                    default: sql += "CAST(? AS VARCHAR)"; break;
                }
            }
            sql += ")";
        } else {
            sql = "{CALL " + name + "(";
            for (size_t i = 0; i < args.size(); ++i) sql += i ? ",?" : "?";
            sql += ")}";
        }
        return run(sql, nullptr, args, fn, false);
    }

    // SQLite has no stored procedures: the same statements run in one transaction.
    const DBSchema::Procedure* proc = DBSchema::procedure(name.c_str());
    if (proc == nullptr) return fail("42883", ("no procedure " + name).c_str(), fn);
    if (static_cast<int>(args.size()) != proc->argc)
        return fail("07001", ("wrong number of arguments for " + name).c_str(), fn);
    // Inside an open transaction the steps join it and the caller decides how it ends. Otherwise
    // one is opened here, so that the steps take effect together or not at all.
    bool own = _conn->autoCommit();
    if (own) {
        int rc = _conn->setAutoCommit(false);
        if (rc != 0) {
            _error = _conn->lastError();
            return rc;
        }
    }
    int rc = 0;
    long rows = 0;
    for (const DBSchema::Step& s : proc->sqlite) {
        std::vector<DBValue> vals;
        // A step lists which call arguments fill its placeholders, so arguments can be reused or
        // reordered: a list of 1, 0 binds the second argument first. The indexing relies on the
        // count check above.
        for (int a : s.args) vals.push_back(args[static_cast<size_t>(a)]);
        rc = run(s.sql, nullptr, vals, fn, false);
        if (rc != 0) break;
        rows += _rows;
    }
    if (own) {
        int end = _conn->endTransaction(rc == 0);
        // A failed commit is rolled back; its message is saved first because the second call could
        // replace it.
        if (rc == 0 && end != 0) {
            rc = end;
            _error = _conn->lastError();
            _conn->endTransaction(false);
        }
        _conn->setAutoCommit(true);
    }
    // run() overwrites _rows at each step, so the sum is stored last: steps touching 1 and 2 rows
    // give 3.
    _rows = rows;
    return rc;
}

int TxObject::commit() {
    closeCursor();
    if (_conn == nullptr || !_conn->isConnected()) return NO_CONNECTION;
    int rc = _conn->endTransaction(true);
    if (rc != 0) _error = _conn->lastError();
    return rc;
}

int TxObject::rollback() {
    closeCursor();
    if (_conn == nullptr || !_conn->isConnected()) return NO_CONNECTION;
    int rc = _conn->endTransaction(false);
    if (rc != 0) _error = _conn->lastError();
    return rc;
}
