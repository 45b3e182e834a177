// Data sources named in the ODBC configuration (kept in the test's own files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DbBackends.h"
#include "base_class/DBConnectionPool.h"
#include "testing/PgTestServer.h"

namespace {

std::string writeFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = TestDataSource::tempDir() + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
}

std::string sqliteDriver() {
    // Takes the text between "Driver=" and the first semicolon: from "Driver=abc;Database=/x" it
    // keeps 3 characters from position 7, giving "abc".
    std::string cs = DBConnection::embeddedDSN("/x").c_str();
    return cs.substr(strlen("Driver="), cs.find(';') - strlen("Driver="));
}

// The user and password of PostgreSQL come from the ODBC configuration.
class OdbcIni : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pg = TestDataSource::postgres();
        sqliteFile = TestDataSource::tempDir() + "/named.sqlite";
        // main() pointed the driver manager at these files; nothing has read them yet.
        std::string dir = getenv("ODBCSYSINI");
        // odbcinst.ini gives the SQLite driver a name, and the qv_sqlite section below refers to
        // it by that name; the PostgreSQL section states its driver directly.
        std::ofstream(dir + "/odbcinst.ini") << "[QvSQLite]\nDriver = " << sqliteDriver() << "\n";
        std::ostringstream ini;
        ini << "[qv_sqlite]\nDriver = QvSQLite\nDatabase = " << sqliteFile << "\n";
        // Without a server the qv_pg section is left out, and the test stops before using it.
        if (pg.ok()) {
            PgTestServer& s = PgTestServer::shared();
            std::string cs = s.connectionString();
            std::string driver = cs.substr(strlen("Driver="), cs.find(';') - strlen("Driver="));
            ini << "[qv_pg]\nDriver = " << driver << "\nServername = 127.0.0.1\nPort = " << s.port()
                << "\nDatabase = postgres\nUsername = " << s.user()
                << "\nPassword = " << s.password() << "\n";
        }
        std::ofstream(dir + "/odbc.ini") << ini.str();
        // The file may hold the server's password, so other users get no access.
        chmod((dir + "/odbc.ini").c_str(), 0600);
    }
    static void TearDownTestSuite() {
        unsetenv("QV_CFGLOC");
        DBConnectionPool::terminate();
    }
    // Static because SetUpTestSuite() fills them before a fixture object exists.
    static TestDataSource pg;
    static std::string sqliteFile;
};
TestDataSource OdbcIni::pg;
std::string OdbcIni::sqliteFile;

TEST_F(OdbcIni, NamedDataSources) {
    DBConnection lite;
    ASSERT_TRUE(connected(lite.connect("qv_sqlite", "", "", ""))) << lite.lastError().c_str();
    EXPECT_EQ(lite.kind(), DBConnection::SQLITE);
    ASSERT_EQ(DBSchema::install(lite), 0);
    struct stat st;
    // The file at this path shows that the driver followed the Database line of the named section.
    EXPECT_EQ(stat(sqliteFile.c_str(), &st), 0);

    // Skipping here, after the SQLite part, lets that part run on machines without PostgreSQL.
    if (!pg.ok()) GTEST_SKIP() << pg.why;
    DBConnection named;
    ASSERT_TRUE(connected(named.connect("qv_pg", "", "", "qv_named"))) << named.lastError().c_str();
    EXPECT_EQ(named.kind(), DBConnection::POSTGRESQL);
    ASSERT_EQ(DBSchema::install(named), 0);

    // The configuration layer's entry: the location file names the data
    // source; the password stays in the ODBC configuration.
    std::string loc = writeFile("cfgloc-pg", "type=postgresql\ndsn=qv_pg\nuser=\n", 0644);
    setenv("QV_CFGLOC", loc.c_str(), 1);
    // A null name takes the data source from the location file. The limits 1 and 2 give a pool
    // that starts with 1 connection.
    ASSERT_EQ(DBConnectionPool::initFromConfig(nullptr, 1, 2), 0);
    EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 1);
    // A given name wins over the location file, and the new call replaces the pool: 2 connections
    // are now available, and the one checked out below is SQLite.
    EXPECT_EQ(DBConnectionPool::initFromConfig("qv_sqlite", 2, 2), 0);
    EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 2);
    TxObject tx(DBConnectionPool::Instance());
    ASSERT_NE(tx.getConnection(), nullptr);
    EXPECT_EQ(tx.getConnection()->kind(), DBConnection::SQLITE);
    EXPECT_EQ(DBConnectionPool::initFromConfig("qv_no_such_dsn", 1, 1), -1);
}

}  // namespace
