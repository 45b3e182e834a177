#pragma once
// One ODBC connection to the configuration database.
//
// The data source is a DSN name of the ODBC configuration, or a connection
// string (it holds '='), e.g. "Driver=/path/driver.so;Database=/path/file".
// The password is handed to the driver only; it is never traced or logged.
#include <sql.h>

#include <string>
#include <vector>

#include "util/String.h"

class DBConnectionPool;

class DBConnection {
public:
    enum Kind { UNKNOWN = 0, SQLITE, POSTGRESQL, OTHER };

    // `dsn` replaces the process's default data source for this connection;
    // with `connectNow` the constructor connects at once with the defaults;
    // a positive `loginTimeout` bounds the connect, in seconds.
    explicit DBConnection(const char* dsn = nullptr, bool connectNow = false, int loginTimeout = 0);
    ~DBConnection();  // disconnects; a pooled connection frees its slot
    DBConnection(const DBConnection&) = delete;
    DBConnection& operator=(const DBConnection&) = delete;

    // The process's default data source, user, password and schema, used by
    // connect for each argument it is not given.
    static void setDBinfo(const char* dsn, const char* user, const char* password,
                          const char* schema);

    // 0 or 1 (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO) when connected; else the
    // ODBC status. PostgreSQL: a non-empty schema becomes the search_path.
    // SQLite: WAL, a busy timeout and case-sensitive LIKE.
    int connect(const char* dsn = nullptr, const char* user = nullptr,
                const char* password = nullptr, const char* schema = nullptr);
    int disconnect();
    bool isConnected() const { return _connected; }

    Kind kind() const { return _kind; }
    const string& schema() const { return _schema; }
    SQLHDBC handle() const { return _dbc; }

    // SQLSTATE and text of the last failure on this connection.
    const string& lastError() const { return _lastError; }
    const string& lastState() const { return _lastState; }

    // Runs a fixed statement of the program's own (no values); 0 on success.
    int execDirect(const char* sql);

    // Transactions, as TxObject drives them. SQLite transactions are begun
    // with BEGIN IMMEDIATE so that a writer waits for the lock instead of
    // failing when it upgrades from reading.
    int setAutoCommit(bool on);
    bool autoCommit() const { return _autoCommit; }
    int beginIfNeeded();
    int endTransaction(bool commit);
    // Rolls back what is open and turns automatic commit on again.
    void resetSession();

    // Prepared statements, kept per connection for reuse. take answers a
    // prepared handle (null on failure, with lastError set); give hands it
    // back, dropping it from the cache when `reusable` is false.
    SQLHSTMT takeStatement(const std::string& sql);
    void giveStatement(SQLHSTMT stmt, bool reusable);
    void clearStatements();

    // Records the diagnostics of a handle as this connection's last error and
    // logs them under `what`.
    void recordError(SQLSMALLINT type, SQLHANDLE handle, const char* what);
    void recordError(const std::string& state, const std::string& text, const char* what);

    // The connection string of the embedded default database: SQLite in `file`.
    static string embeddedDSN(const char* file);
    // A connection string with its password values masked, for messages.
    static std::string redact(const std::string& connectionString);

private:
    friend class DBConnectionPool;
    int setupSession();

    SQLHDBC _dbc = SQL_NULL_HDBC;
    Kind _kind = UNKNOWN;
    bool _connected = false;
    bool _autoCommit = true;
    bool _inTx = false;
    int _loginTimeout = 0;
    string _dsn;
    string _schema;
    string _lastError;
    string _lastState;

    struct Cached {
        std::string sql;
        SQLHSTMT stmt;
        bool busy;
    };
    std::vector<Cached> _cache;

    // Pool bookkeeping (guarded by the pool's lock).
    unsigned _generation = 0;  // 0: not the pool's
    bool _out = false;
};
