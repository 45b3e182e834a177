/*
 * Keeps a process-wide stock of open connections and bounds how many it has open at once. checkout
 * takes a free one or calls open, and checkin cleans a connection and puts it back or closes it.
 * Each init and terminate raises a generation number, and a connection carrying an older one is
 * closed on return and no longer counted. One mutex guards the counters, the free list and the
 * marks in the connections; connecting and deleting happen outside it, because the DBConnection
 * destructor calls released, which takes the same lock.
 */
#include "base_class/DBConnectionPool.h"

#include <sql.h>

#include "base_class/CfglocData.h"
#include "base_class/DBConnection.h"
#include "util/dprintf.h"

DBConnectionPool& DBConnectionPool::self() {
    // Never destroyed: connections may be deleted during the process's exit.
    static DBConnectionPool* pool = new DBConnectionPool();
    return *pool;
}

DBConnectionPool* DBConnectionPool::Instance() {
    DBConnectionPool& p = self();
    std::lock_guard<std::mutex> g(p._lock);
    return p._active ? &p : nullptr;
}

int DBConnectionPool::init(const char* dsn, const char* user, const char* password,
                           const char* schema, int initial, int max,
                           const DBPoolCallbacks* callbacks) {
    DBConnectionPool& p = self();
    std::vector<DBConnection*> old;
    unsigned gen;
    {
        std::lock_guard<std::mutex> g(p._lock);
        old.swap(p._free);
        ++p._generation;
        // Zero marks a connection that is not the pool's, so the counter skips it on wrap-around.
        if (p._generation == 0) ++p._generation;
        gen = p._generation;
        // Connections still out belong to the old generation; released and checkin leave the new
        // count alone for them.
        p._out = 0;
        if (max < 1) {
            p._active = false;
            p._max = 0;
        } else {
            p._active = true;
            p._max = max;
            p._dsn = dsn ? dsn : "";
            p._user = user ? user : "";
            p._password = password ? password : "";
            p._schema = schema ? schema : "";
            p._callbacks = callbacks ? *callbacks : DBPoolCallbacks{nullptr, nullptr};
        }
    }
    for (DBConnection* c : old) {
        // Unmarked, so that released returns early and does not touch the count.
        c->_generation = 0;
        delete c;
    }
    if (max < 1) return -1;
    if (initial > max) initial = max;
    std::vector<DBConnection*> opened;
    int rc = 0;
    for (int i = 0; i < initial; ++i) {
        DBConnection* c = p.open();
        if (c == nullptr) {
            rc = -1;
            break;
        }
        opened.push_back(c);
    }
    for (DBConnection* c : opened) {
        std::unique_lock<std::mutex> g(p._lock);
        if (c->_generation != gen) {  // init ran again meanwhile
            g.unlock();
            p.checkin(c);
            continue;
        }
        c->_out = false;
        --p._out;
        p._free.push_back(c);
    }
    return rc;
}

int DBConnectionPool::initFromConfig(const char* stanza, int initial, int max) {
    CfglocData loc;
    get_cfglocData(loc);
    std::string dsn = stanza && *stanza ? stanza : loc.dsn.c_str();
    if (dsn.empty()) {
        dprintfx(D_ALWAYS, "%s: No data source name is configured.\n",
                 "static int DBConnectionPool::initFromConfig(const char*, int, int)");
        return -1;
    }
    init(dsn.c_str(), loc.user.c_str(), loc.pass.c_str(), loc.user.c_str(), initial, max);
    DBConnectionPool* p = Instance();
    // The result of init is passed over: with three connections wanted and two opened it answers
    // -1, yet this answers 0.
    return p != nullptr && p->availableCount() >= 1 ? 0 : -1;
}

void DBConnectionPool::terminate() {
    DBConnectionPool& p = self();
    std::vector<DBConnection*> old;
    {
        std::lock_guard<std::mutex> g(p._lock);
        old.swap(p._free);
        p._active = false;
        ++p._generation;
        if (p._generation == 0) ++p._generation;
        p._out = 0;
        p._max = 0;
        std::fill(p._password.begin(), p._password.end(), '\0');
        p._password.clear();
    }
    for (DBConnection* c : old) {
        c->_generation = 0;
        delete c;
    }
}

DBConnection* DBConnectionPool::checkout() {
    {
        std::lock_guard<std::mutex> g(_lock);
        if (!_active) return nullptr;
        if (!_free.empty()) {
            DBConnection* c = _free.back();
            _free.pop_back();
            c->_out = true;
            ++_out;
            return c;
        }
    }
    return open();
}

DBConnection* DBConnectionPool::open() {
    std::string dsn, user, password, schema;
    DBPoolCallbacks cb;
    unsigned gen;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Free and outstanding connections together fill the limit. Reserving the slot before
        // connecting keeps two threads from both taking the last one: with max 5 and 4 out, the
        // second sees 5 and gets null.
        if (!_active || static_cast<int>(_free.size()) + _out >= _max) return nullptr;
        ++_out;  // the slot is ours while we connect
        gen = _generation;
        dsn = _dsn;
        user = _user;
        password = _password;
        schema = _schema;
        cb = _callbacks;
    }
    auto* c = new DBConnection();
    int rc = c->connect(dsn.c_str(), user.c_str(), password.c_str(), schema.c_str());
    std::fill(password.begin(), password.end(), '\0');
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        delete c;
        std::lock_guard<std::mutex> g(_lock);
        // Until open succeeds the connection's generation is 0, so released skips it and the slot
        // is given back by hand, unless init or terminate has reset the count meanwhile.
        if (_generation == gen) --_out;
        return nullptr;
    }
    if (cb.connected) cb.connected(c, cb.arg);
    std::lock_guard<std::mutex> g(_lock);
    // This is the generation of the reservation, not the current one: if init ran during the
    // login, checkin will see the difference and close the connection.
    c->_generation = gen;
    c->_out = true;
    return c;
}

int DBConnectionPool::checkin(DBConnection* conn) {
    if (conn == nullptr) return -1;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Refuses a connection made elsewhere or one already back in the pool, which would
        // otherwise be listed twice.
        if (conn->_generation == 0 || !conn->_out) return -1;
    }
    // Still the caller's: clean it before anyone else can take it.
    conn->resetSession();
    bool close = false;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (conn->_generation != _generation || !_active) {
            close = true;
        } else {
            --_out;
            conn->_out = false;
            if (conn->isConnected())
                _free.push_back(conn);
            else
                close = true;
        }
        // Its slot is already settled, and the unmarking keeps released from giving it back a
        // second time.
        if (close) conn->_generation = 0;
    }
    if (close) delete conn;
    return 0;
}

// Lets a caller delete a checked-out connection instead of returning it; the slot becomes free
// again if the generation still matches.
void DBConnectionPool::released(DBConnection* conn) {
    DBConnectionPool& p = self();
    std::lock_guard<std::mutex> g(p._lock);
    if (conn->_generation == 0) return;
    if (conn->_generation == p._generation && conn->_out) --p._out;
    // A free connection is only ever deleted by the pool, which unmarks it first.
    conn->_generation = 0;
}

int DBConnectionPool::availableCount() const {
    std::lock_guard<std::mutex> g(_lock);
    return static_cast<int>(_free.size());
}

int DBConnectionPool::inUseCount() const {
    std::lock_guard<std::mutex> g(_lock);
    return _out;
}

int DBConnectionPool::maxCount() const {
    std::lock_guard<std::mutex> g(_lock);
    return _max;
}
