/*
 * Opens, configures and closes one ODBC connection and keeps its transaction state, prepared
 * statements and last error. connect merges its arguments with the process defaults, logs in,
 * finds out the database kind and runs setupSession; later branches depend on that kind. With
 * SQLite, transactions are explicit BEGIN, COMMIT and ROLLBACK statements tracked by _inTx, while
 * other databases use the driver's own commit mode. recordError stores the state and text of a
 * failure for the caller and logs them. No lock guards a connection's members, so one thread at a
 * time may use it.
 */
#include "base_class/DBConnection.h"

#include <glob.h>
#include <sqlext.h>
#include <strings.h>

#include <cstring>
#include <mutex>

#include "base_class/DBConnectionPool.h"
#include "base_class/DBLibrary.h"
#include "base_class/DBTable.h"
#include "base_class/DBTrace.h"
#include "base_class/DBValue.h"
#include "util/dprintf.h"

namespace {

struct DefaultInfo {
    std::mutex lock;
    std::string dsn, user, password, schema;
};

DefaultInfo& defaults() {
    static DefaultInfo d;
    return d;
}

// Busy timeout of SQLite connections: eight writers wait their turn.
constexpr int SQLITE_BUSY_MS = 30000;
constexpr size_t STATEMENT_CACHE = 32;

// An attribute value of a connection string, in braces when it needs them.
std::string attrValue(const std::string& v) {
    // A semicolon would end the value early and outer spaces could be trimmed, hence the braces.
    // Inside them a closing brace is doubled: a;b}c becomes {a;b}}c}.
    if (v.find_first_of(";{}") == std::string::npos &&
        (v.empty() || (v.front() != ' ' && v.back() != ' ')))
        return v;
    std::string b = "{";
    for (char c : v) {
        if (c == '}') b += '}';
        b += c;
    }
    b += '}';
    return b;
}

string fromStd(const std::string& s) {
    return string(s.data(), static_cast<int>(s.size()));
}

}  // namespace

DBConnection::DBConnection(const char* dsn, bool connectNow, int loginTimeout)
    : _loginTimeout(loginTimeout), _dsn(dsn) {
    if (connectNow) connect();
}

DBConnection::~DBConnection() {
    // The handle is closed before the pool frees the slot, so a replacement is not opened while
    // this connection still counts at the server.
    disconnect();
    DBConnectionPool::released(this);
}

void DBConnection::setDBinfo(const char* dsn, const char* user, const char* password,
                             const char* schema) {
    DefaultInfo& d = defaults();
    std::lock_guard<std::mutex> g(d.lock);
    d.dsn = dsn ? dsn : "";
    d.user = user ? user : "";
    d.password = password ? password : "";
    d.schema = schema ? schema : "";
}

std::string DBConnection::redact(const std::string& cs) {
    std::string out;
    size_t i = 0;
    // Walks the attributes one at a time: DSN=x;PWD={a;b};UID=u comes out as DSN=x;PWD=***;UID=u.
    // The brace scan keeps the semicolon inside the password from ending the value and letting its
    // tail through.
    while (i < cs.size()) {
        size_t eq = cs.find('=', i);
        size_t semi = cs.find(';', i);
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            size_t end = semi == std::string::npos ? cs.size() : semi + 1;
            out.append(cs, i, end - i);
            i = end;
            continue;
        }
        std::string key = cs.substr(i, eq - i);
        size_t v = eq + 1, end = v;
        if (end < cs.size() && cs[end] == '{') {
            ++end;
            while (end < cs.size()) {
                if (cs[end] == '}') {
                    if (end + 1 < cs.size() && cs[end + 1] == '}') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
        }
        end = cs.find(';', end);
        if (end == std::string::npos) end = cs.size();
        std::string k = key;
        while (!k.empty() && k.front() == ' ') k.erase(0, 1);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        out += key + "=";
        if (strcasecmp(k.c_str(), "PWD") == 0 || strcasecmp(k.c_str(), "PASSWORD") == 0)
            out += "***";
        else
            out.append(cs, v, end - v);
        if (end < cs.size()) out += ';';
        i = end + 1;
    }
    return out;
}

int DBConnection::connect(const char* dsn, const char* user, const char* password,
                          const char* schema) {
    if (_connected) return SQL_SUCCESS;
    std::string d, u, p, s;
    {
        DefaultInfo& def = defaults();
        std::lock_guard<std::mutex> g(def.lock);
        // An argument wins over the constructor's name, and that over the process default. Only a
        // null argument falls through: an empty user or password suppresses the default, and an
        // empty dsn ends in IM002.
        d = dsn ? dsn : (!_dsn.empty() ? std::string(_dsn.c_str()) : def.dsn);
        u = user ? user : def.user;
        p = password ? password : def.password;
        s = schema ? schema : def.schema;
    }
    const char* fn =
        "int DBConnection::connect(const char*, const char*, const char*, const char*)";
    if (d.empty()) {
        recordError("IM002", "no data source name was given", fn);
        return SQL_ERROR;
    }
    SQLHENV env = DBLibrary::environment();
    if (env == SQL_NULL_HENV) {
        recordError("HY001", "no ODBC environment", fn);
        return SQL_ERROR;
    }
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &_dbc);
    if (!SQL_SUCCEEDED(rc)) {
        recordError(SQL_HANDLE_ENV, env, fn);
        _dbc = SQL_NULL_HDBC;
        return rc;
    }
    if (_loginTimeout > 0)
        SQLSetConnectAttr(_dbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(_loginTimeout)), 0);
    bool isString = d.find('=') != std::string::npos;
    std::string shown = isString ? redact(d) : d;
    if (isString) {
        std::string cs = d;
        if (!cs.empty() && cs.back() != ';') cs += ';';
        if (!u.empty()) cs += "UID=" + attrValue(u) + ";";
        if (!p.empty()) cs += "PWD=" + attrValue(p) + ";";
        rc = SQLDriverConnect(_dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                              SQL_DRIVER_NOPROMPT);
        // The password must not linger in a buffer we own.
        std::fill(cs.begin(), cs.end(), '\0');
    } else {
        rc = SQLConnect(_dbc, (SQLCHAR*)d.c_str(), SQL_NTS,
                        u.empty() ? nullptr : (SQLCHAR*)u.c_str(), u.empty() ? 0 : SQL_NTS,
                        p.empty() ? nullptr : (SQLCHAR*)p.c_str(), p.empty() ? 0 : SQL_NTS);
    }
    std::fill(p.begin(), p.end(), '\0');
    if (!SQL_SUCCEEDED(rc)) {
        recordError(SQL_HANDLE_DBC, _dbc, fn);
        dprintfx(D_ALWAYS, "%s: Cannot connect to data source %s as user %s.\n", fn, shown.c_str(),
                 u.c_str());
        SQLFreeHandle(SQL_HANDLE_DBC, _dbc);
        _dbc = SQL_NULL_HDBC;
        return rc;
    }
    // Set before setupSession runs, because execDirect refuses to work on an unconnected object.
    _connected = true;
    _autoCommit = true;
    _inTx = false;
    _schema = s.c_str();

    char name[64] = {0};
    SQLSMALLINT len = 0;
    _kind = OTHER;
    if (SQL_SUCCEEDED(SQLGetInfo(_dbc, SQL_DBMS_NAME, name, sizeof name, &len))) {
        if (strncasecmp(name, "SQLite", 6) == 0)
            _kind = SQLITE;
        else if (strncasecmp(name, "PostgreSQL", 10) == 0)
            _kind = POSTGRESQL;
    }
    if (setupSession() != 0) {
        string err = _lastError, state = _lastState;
        disconnect();
        _lastError = err;
        _lastState = state;
        return SQL_ERROR;
    }
    if (dbtrace_enabled())
        dprintfx(D_SPOOL, "%s: connected to %s (%s) as user %s.\n", fn, shown.c_str(), name,
                 u.c_str());
    return rc;
}

int DBConnection::setupSession() {
    if (_kind == SQLITE) {
        std::string busy = "PRAGMA busy_timeout = " + std::to_string(SQLITE_BUSY_MS);
        if (execDirect(busy.c_str()) != 0) return -1;
        if (execDirect("PRAGMA journal_mode = WAL") != 0) return -1;
        // LIKE then compares as PostgreSQL does.
        if (execDirect("PRAGMA case_sensitive_like = 1") != 0) return -1;
        return 0;
    }
    if (_kind == POSTGRESQL && !_schema.empty()) {
        // Bound, so the schema's name cannot change the statement.
        SQLHSTMT st = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, _dbc, &st))) return -1;
        // path and ind have to live until SQLExecDirect returns, since ODBC reads bound parameters
        // only at execution. The false in the statement makes the setting last for the session
        // instead of one transaction.
        DBValue path(DBTable::quoteName(_schema.c_str()));
        SQLLEN ind = 0;
        SQLRETURN rc = path.bind(st, 1, &ind);
        if (SQL_SUCCEEDED(rc))
            rc = SQLExecDirect(st, (SQLCHAR*)"SELECT set_config('search_path', ?, false)", SQL_NTS);
        if (!SQL_SUCCEEDED(rc))
            recordError(SQL_HANDLE_STMT, st, "int DBConnection::setupSession()");
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return SQL_SUCCEEDED(rc) ? 0 : -1;
    }
    return 0;
}

// Statements go first because they belong to the connection, and an open transaction is rolled
// back because SQLDisconnect refuses while one is active. Uncommitted work is thus lost. A second
// call finds a null handle and does nothing more.
int DBConnection::disconnect() {
    clearStatements();
    if (_dbc == SQL_NULL_HDBC) return SQL_SUCCESS;
    if (_connected) {
        if (!_autoCommit) SQLEndTran(SQL_HANDLE_DBC, _dbc, SQL_ROLLBACK);
        SQLDisconnect(_dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, _dbc);
    _dbc = SQL_NULL_HDBC;
    _connected = false;
    _inTx = false;
    _autoCommit = true;
    return SQL_SUCCESS;
}

int DBConnection::execDirect(const char* sql) {
    if (!_connected) return SQL_INVALID_HANDLE;
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, _dbc, &st);
    if (!SQL_SUCCEEDED(rc)) {
        recordError(SQL_HANDLE_DBC, _dbc, "int DBConnection::execDirect(const char*)");
        return rc;
    }
    if (dbtrace_enabled()) dprintfx(D_SPOOL, "DB: %s\n", sql);
    rc = SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS);
    // An UPDATE or DELETE that matches no row answers SQL_NO_DATA, which is no failure here.
    // SQL_SUCCESS_WITH_INFO is likewise reported as 0.
    if (rc == SQL_NO_DATA) rc = SQL_SUCCESS;
    if (!SQL_SUCCEEDED(rc))
        recordError(SQL_HANDLE_STMT, st, "int DBConnection::execDirect(const char*)");
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return SQL_SUCCEEDED(rc) ? 0 : rc;
}

int DBConnection::setAutoCommit(bool on) {
    if (!_connected) return SQL_INVALID_HANDLE;
    if (on == _autoCommit) return 0;
    // For SQLite only the flag changes, as beginIfNeeded issues the BEGIN itself. Switching back
    // on commits an open transaction, so a caller who wants to drop the work has to roll back
    // first.
    if (_kind == SQLITE) {
        int rc = 0;
        if (on && _inTx) rc = endTransaction(true);
        _autoCommit = on;
        return rc;
    }
    SQLRETURN rc = SQLSetConnectAttr(_dbc, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(
                                         on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                                     0);
    if (!SQL_SUCCEEDED(rc)) {
        recordError(SQL_HANDLE_DBC, _dbc, "int DBConnection::setAutoCommit(bool)");
        return rc;
    }
    _autoCommit = on;
    return 0;
}

// Opens a SQLite transaction the first time it is needed and does nothing while one is open. Other
// databases need no BEGIN, since their driver starts a transaction by itself when automatic commit
// is off.
int DBConnection::beginIfNeeded() {
    if (_kind != SQLITE || _autoCommit || _inTx) return 0;
    int rc = execDirect("BEGIN IMMEDIATE");
    if (rc == 0) _inTx = true;
    return rc;
}

int DBConnection::endTransaction(bool commit) {
    if (!_connected) return SQL_INVALID_HANDLE;
    if (_kind == SQLITE) {
        if (!_inTx) return 0;
        // After ROLLBACK the flag is cleared whatever the result: SQLite may already have ended
        // the transaction on an error, and a flag left set would keep beginIfNeeded from starting
        // the next one.
        int rc = execDirect(commit ? "COMMIT" : "ROLLBACK");
        // A failed COMMIT leaves the transaction open for a rollback.
        if (rc == 0 || !commit) _inTx = false;
        return rc;
    }
    if (_autoCommit) return 0;
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, _dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
    if (!SQL_SUCCEEDED(rc)) {
        recordError(SQL_HANDLE_DBC, _dbc, "int DBConnection::endTransaction(bool)");
        return rc;
    }
    return 0;
}

void DBConnection::resetSession() {
    if (!_connected) return;
    if (!_autoCommit) {
        // Rolls back before the switch, because setAutoCommit(true) would commit leftover SQLite
        // work.
        endTransaction(false);
        setAutoCommit(true);
    }
}

// Hands out a cached idle statement with exactly the same text, or prepares a new one. A busy
// match is skipped, so two nested users of one query get separate handles, each with its own
// cursor. A handle has to go back through giveStatement.
SQLHSTMT DBConnection::takeStatement(const std::string& sql) {
    if (!_connected) {
        recordError("08003", "not connected",
                    "SQLHSTMT DBConnection::takeStatement(const string&)");
        return SQL_NULL_HSTMT;
    }
    for (Cached& c : _cache)
        if (!c.busy && c.sql == sql) {
            c.busy = true;
            return c.stmt;
        }
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, _dbc, &st);
    if (!SQL_SUCCEEDED(rc)) {
        recordError(SQL_HANDLE_DBC, _dbc, "SQLHSTMT DBConnection::takeStatement(const string&)");
        return SQL_NULL_HSTMT;
    }
    if (dbtrace_enabled()) dprintfx(D_SPOOL, "DB: prepare %s\n", sql.c_str());
    rc = SQLPrepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
        recordError(SQL_HANDLE_STMT, st, "SQLHSTMT DBConnection::takeStatement(const string&)");
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return SQL_NULL_HSTMT;
    }
    // Nothing is evicted: with 32 entries cached, a new statement stays out of the cache and
    // giveStatement frees it on return.
    if (_cache.size() < STATEMENT_CACHE) _cache.push_back({sql, st, true});
    return st;
}

void DBConnection::giveStatement(SQLHSTMT stmt, bool reusable) {
    if (stmt == SQL_NULL_HSTMT) return;
    for (size_t i = 0; i < _cache.size(); ++i)
        if (_cache[i].stmt == stmt) {
            if (reusable) {
                // Closing the cursor keeps the statement prepared, and resetting the parameters
                // drops pointers to the previous user's buffers, which may be gone by the next
                // execution.
                SQLFreeStmt(stmt, SQL_CLOSE);
                SQLFreeStmt(stmt, SQL_RESET_PARAMS);
                _cache[i].busy = false;
                return;
            }
            _cache.erase(_cache.begin() + static_cast<long>(i));
            break;
        }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// Frees busy statements as well, so a handle taken earlier must not be used or given back after
// this or after disconnect.
void DBConnection::clearStatements() {
    for (Cached& c : _cache) SQLFreeHandle(SQL_HANDLE_STMT, c.stmt);
    _cache.clear();
}

void DBConnection::recordError(const std::string& state, const std::string& text,
                               const char* what) {
    _lastState = state.c_str();
    _lastError = fromStd("[" + state + "] " + text);
    dprintfx(D_ALWAYS, "%s: %s\n", what, _lastError.c_str());
}

// Collects up to four diagnostic records, joined by semicolons, and keeps the SQLSTATE of the
// first. Must run before another ODBC call on the same handle, which would replace the records. A
// handle without any yields "[HY000] no diagnostics".
void DBConnection::recordError(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    std::string all, first;
    SQLCHAR state[6];
    SQLCHAR msg[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    for (SQLSMALLINT i = 1; i <= 4; ++i) {
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, msg, sizeof msg, &len)))
            break;
        if (first.empty()) first = reinterpret_cast<char*>(state);
        if (!all.empty()) all += "; ";
        all += reinterpret_cast<char*>(msg);
    }
    if (first.empty()) first = "HY000";
    if (all.empty()) all = "no diagnostics";
    recordError(first, all, what);
}

string DBConnection::embeddedDSN(const char* file) {
    // A semicolon would end the Database attribute and let the rest of the path be read as further
    // attributes, so such a path gets an empty string, as null does.
    if (file == nullptr || *file == '\0' || strchr(file, ';') != nullptr) return string();
    std::string driver = "SQLite3";
    // The first driver file found is named by its path, which needs no ODBC registration;
    // otherwise the name SQLite3 has to be registered with the driver manager.
    glob_t g;
    if (glob("/usr/lib/*/odbc/libsqlite3odbc.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        driver = g.gl_pathv[0];
    globfree(&g);
    return fromStd("Driver=" + driver + ";Database=" + file + ";");
}
