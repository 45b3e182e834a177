#pragma once
// A database transaction on one connection: queries, reads, counts, inserts,
// updates and deletes of table objects, and statements such as stored
// procedure calls. Every statement is prepared and every value bound.
//
// Results: 0 on success; fetch answers 0 for a row and 100 at the end; other
// values are the failing ODBC status (SQL_ERROR -1; -2 without a connection).
#include <sql.h>

#include "base_class/DBCondition.h"
#include "base_class/DBStatement.h"
#include "util/String.h"

class DBConnection;
class DBConnectionPool;
class DBObj;

class TxObject {
public:
    static constexpr int NO_DATA = 100;
    static constexpr int NO_CONNECTION = -2;

    explicit TxObject(DBConnection* conn);
    // Checks a connection out of the pool (none when none is free) and
    // checks it back in at the end.
    explicit TxObject(DBConnectionPool* pool);
    // Closes the cursor; unless the connection was already inside a
    // transaction at construction, rolls back what was not committed and
    // turns automatic commit on again.
    ~TxObject();
    TxObject(const TxObject&) = delete;
    TxObject& operator=(const TxObject&) = delete;

    DBConnection* getConnection() const { return _conn; }

    int setAutoCommit(bool on);

    // Selects the bit map's columns of `rec`'s table under `cond` (every row
    // when empty), in the condition's order; the rows are then fetched.
    int query(DBObj& rec, const DBCondition& cond = DBCondition());
    // Reads the next row into `rec`: 0, 100 at the end (the cursor is then
    // closed), else an error.
    int fetch(DBObj& rec);
    int close(DBObj& rec);
    // The number of rows under `cond`, or a negative status.
    int count(DBObj& rec, const DBCondition& cond = DBCondition());
    // Inserts one row with the bit map's columns of `rec`.
    int insert(DBObj& rec);
    // Sets the bit map's columns to `rec`'s values in the rows under `cond`.
    int update(DBObj& rec, const DBCondition& cond);
    // Deletes the rows under `cond` (every row when empty).
    int del(DBObj& rec, const DBCondition& cond);
    int execStmt(const DBStatement& stmt);

    int commit();
    int rollback();

    // Rows that the last insert, update, delete or statement touched.
    long rowCount() const { return _rows; }
    // SQLSTATE and text of the last failure.
    const string& lastError() const;

private:
    int prepare(const std::string& sql, SQLHSTMT& st);
    int fail(const char* state, const char* text, const char* what);
    int run(const std::string& sql, DBObj* params, const std::vector<DBValue>& values,
            const char* what, bool keepCursor);
    int runCall(const DBStatement& stmt);
    void closeCursor();

    DBConnection* _conn = nullptr;
    DBConnectionPool* _pool = nullptr;
    SQLHSTMT _cursor = SQL_NULL_HSTMT;
    const char* _cursorTable = nullptr;
    uint64_t _cursorMask = 0;
    std::vector<DBValue> _cursorValues;
    std::vector<SQLLEN> _cursorInd;
    bool _ownsSession = true;
    long _rows = 0;
    string _error;
};
