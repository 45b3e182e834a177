#pragma once
// The process's pool of database connections.
//
// init may run again (every reconfiguration does) while connections are
// checked out: the pool object stays, its free connections are closed, and
// the ones still out are closed when they come back or are deleted.
#include <mutex>
#include <string>
#include <vector>

class DBConnection;

// Called for every connection the pool opens, before anyone uses it.
struct DBPoolCallbacks {
    void (*connected)(DBConnection* conn, void* arg);
    void* arg;
};

class DBConnectionPool {
public:
    // The process's pool, or null before init and after terminate.
    static DBConnectionPool* Instance();

    // Sets the pool up with `initial` connections opened now and at most
    // `max` open at once (`initial` is cut to `max`). 0 when every initial
    // connection opened; -1 when one failed (the pool is set up all the same
    // and checkout tries again) or when `max` is below 1 (no pool).
    static int init(const char* dsn, const char* user, const char* password, const char* schema,
                    int initial, int max, const DBPoolCallbacks* callbacks = nullptr);

    // Entry point of the configuration layer: the pool for the ODBC data
    // source `stanza` (the location file's data source when null or empty),
    // with user and password from the location file (CfglocData) when it has
    // them, else from the ODBC configuration; the user is the schema. 0 when
    // at least one connection is available.
    static int initFromConfig(const char* stanza, int initial, int max);

    // Closes the free connections; the pool is gone until the next init.
    static void terminate();

    // A free connection, a new one while fewer than max are open, or null.
    // Never waits for a connection to come back.
    DBConnection* checkout();
    // Takes a checked-out connection back: 0, or -1 when it is not the pool's.
    int checkin(DBConnection* conn);

    // Open connections waiting in the pool.
    int availableCount() const;
    // Connections of the current set-up that are checked out.
    int inUseCount() const;
    int maxCount() const;

private:
    friend class DBConnection;
    DBConnectionPool() = default;
    static DBConnectionPool& self();
    // A connection being deleted: frees its slot.
    static void released(DBConnection* conn);
    DBConnection* open();

    mutable std::mutex _lock;
    bool _active = false;
    unsigned _generation = 0;
    int _max = 0;
    int _out = 0;  // checked out or being opened, current generation
    std::vector<DBConnection*> _free;
    std::string _dsn, _user, _password, _schema;
    DBPoolCallbacks _callbacks{nullptr, nullptr};
};
