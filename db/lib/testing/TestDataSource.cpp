/*
 * Hands out fresh test databases: SQLite files inside one temporary directory, or schema names on
 * the shared PostgreSQL server. Both kinds draw on one atomic serial, so generated names do not
 * repeat within the process. Failures come back as text in `why`, not as exceptions.
 */
#include "testing/TestDataSource.h"

#include <ftw.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base_class/DBConnection.h"
#include "testing/PgTestServer.h"

namespace {
std::atomic<int> g_serial{0};

// A nonzero result from remove() ends the nftw walk at that entry.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}
}  // namespace

const std::string& TestDataSource::tempDir() {
    static const std::string dir = [] {
        const char* tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvdb-XXXXXX";
        // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        std::string d = mkdtemp(buf.data()) ? buf.data() : "";
        // `dir` is finished only after the handler is registered, so it is destroyed before the
        // handler runs; `keep` is built earlier and still exists then.
        static std::string keep = d;
        atexit([] {
            // FTW_DEPTH visits a directory's contents before the directory, which remove() needs
            // empty; FTW_PHYS keeps the walk from following symbolic links.
            if (!keep.empty()) nftw(keep.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        });
        return d;
    }();
    return dir;
}

TestDataSource TestDataSource::sqlite() {
    TestDataSource s;
    if (tempDir().empty()) {
        s.why = "cannot make a temporary directory";
        return s;
    }
    std::string file = tempDir() + "/db" + std::to_string(++g_serial) + ".sqlite";
    string cs = DBConnection::embeddedDSN(file.c_str());
    s.dsn = cs.c_str();
    return s;
}

TestDataSource TestDataSource::postgres(const std::string& schema) {
    TestDataSource s;
    PgTestServer& pg = PgTestServer::shared();
    if (!pg.running()) {
        s.why = "PostgreSQL cannot be started here: " + pg.why();
        return s;
    }
    s.dsn = pg.connectionString();
    s.user = pg.user();
    s.password = pg.password();
    // Process 4711 with the serial at 2 gets "qv_4711_3"; a schema given by the caller uses no
    // serial.
    s.schema = schema.empty() ? "qv_" + std::to_string(getpid()) + "_" + std::to_string(++g_serial)
                              : schema;
    return s;
}
