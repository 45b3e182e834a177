// Data sources, the location file, the driver manager and what gets printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DbBackends.h"
#include "base_class/CfglocData.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBLibrary.h"
#include "base_class/DBTrace.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "testing/PgTestServer.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

// The temporary stream closes at the end of its statement, so the text is written before chmod()
// runs. The mode is set explicitly because the umask would affect the one given at creation.
std::string writeFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = TestDataSource::tempDir() + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CfglocData, ReadsOnlyWhatIsSafe) {
    struct Case {
        const char* what;
        const char* text;
        mode_t mode;
        int rc;
        const char *dsn, *user, *pass;
    };
    // The mode counts when there is a password: with one, 0600 loads while 0644 and 0620 give -1
    // and blank fields; without one, 0644 loads. Values are trimmed at the ends but keep inner
    // spaces and semicolons, as in "s3 cr;et".
    const Case cases[] = {
        {"private file",
         "# location\ntype = postgresql\ndsn = qvdb\nuser = quarv\npassword = s3 cr;et\n", 0600, 0,
         "qvdb", "quarv", "s3 cr;et"},
        {"no password, readable", "dsn=qvdb\nuser=quarv\n", 0644, 0, "qvdb", "quarv", ""},
        {"password, readable by others", "dsn=qvdb\nuser=quarv\npassword=pw\n", 0644, -1, "", "",
         ""},
        {"password, group writable", "dsn=qvdb\npassword=pw\n", 0620, -1, "", "", ""},
        {"junk lines ignored", "garbage\n\n  dsn =  spaced  \nother = 1\n", 0600, 0, "spaced", "",
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = writeFile("cfgloc" + std::to_string(++n), c.text, c.mode);
        CfglocData d;
        // Old contents must not survive a refused file: the failing cases expect an empty dsn in
        // place of this one.
        d.dsn = "stale";
        EXPECT_EQ(get_cfglocData(d, path.c_str()), c.rc) << c.what;
        EXPECT_EQ(d.loaded, c.rc == 0) << c.what;
        EXPECT_STREQ(d.dsn.c_str(), c.dsn) << c.what;
        EXPECT_STREQ(d.user.c_str(), c.user) << c.what;
        EXPECT_STREQ(d.pass.c_str(), c.pass) << c.what;
    }
    CfglocData d;
    EXPECT_EQ(get_cfglocData(d, (TestDataSource::tempDir() + "/missing").c_str()), -1);

    std::string path = writeFile("cfgloc-env", "dsn=fromenv\n", 0600);
    // QV_CFGLOC overrides the built-in path. It is unset again because later tests share the
    // environment.
    setenv("QV_CFGLOC", path.c_str(), 1);
    EXPECT_EQ(std::string(CfglocData::path()), path);
    EXPECT_EQ(get_cfglocData(d), 0);
    EXPECT_STREQ(d.dsn.c_str(), "fromenv");
    unsetenv("QV_CFGLOC");
    EXPECT_STREQ(CfglocData::path(), "/etc/vantor/cfgloc");
}

TEST(DBLibrary, LoadsTheDriverManager) {
    // An earlier test may have loaded the driver manager, so the test starts by releasing it.
    DBLibrary::release();
    EXPECT_EQ(DBLibrary::init("libqv-no-such-odbc.so"), -1);
    EXPECT_FALSE(DBLibrary::isLoaded());
    EXPECT_EQ(DBLibrary::init("libodbc.so"), 0);
    EXPECT_TRUE(DBLibrary::isLoaded());
    DBLibrary::release();
    EXPECT_FALSE(DBLibrary::isLoaded());
    // environment() gives a handle even after release(), so later tests can connect without
    // calling init().
    EXPECT_TRUE(DBLibrary::environment() != SQL_NULL_HENV);
}

TEST(DBConnection, ConnectionStrings) {
    struct Case {
        const char *in, *out;
    };
    // Keys match in either case and with spaces before the equals sign. In a braced value }}
    // stands for one closing brace, so {a;b}}c} is hidden whole despite its semicolon. Text
    // without a key passes unchanged.
    const Case cases[] = {
        {"Driver=x;PWD=secret;Port=1", "Driver=x;PWD=***;Port=1"},
        {"Driver=x;Password={a;b}}c};UID=u", "Driver=x;Password=***;UID=u"},
        {"pwd = s ;x=1;", "pwd =***;x=1;"},
        {"qvdb", "qvdb"},
    };
    for (const Case& c : cases) EXPECT_EQ(DBConnection::redact(c.in), c.out) << c.in;
    // A semicolon in the path would end the Database attribute early, so such a path yields an
    // empty string.
    EXPECT_TRUE(DBConnection::embeddedDSN("/a;b/file").empty());
    EXPECT_NE(
        std::string(DBConnection::embeddedDSN("/tmp/f.db").c_str()).find(";Database=/tmp/f.db;"),
        std::string::npos);

    DBConnection none;
    // The defaults outlive a single connection. Clearing them makes connect() fail with IM002,
    // ODBC's state for a data source that is not found.
    DBConnection::setDBinfo(nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(connected(none.connect()));
    EXPECT_STREQ(none.lastState().c_str(), "IM002");

    // The defaults of setDBinfo, and the constructor's own data source.
    TestDataSource src = TestDataSource::sqlite();
    DBConnection::setDBinfo(src.dsn.c_str(), "", "", "");
    DBConnection byDefault;
    EXPECT_TRUE(connected(byDefault.connect()));
    EXPECT_EQ(byDefault.kind(), DBConnection::SQLITE);
    // With a default that cannot connect, success below shows that the constructor used its own
    // data source, and that it connected at once.
    DBConnection::setDBinfo("no-such-dsn", "", "", "");
    DBConnection own(src.dsn.c_str(), true);
    EXPECT_TRUE(own.isConnected());
    EXPECT_EQ(own.disconnect(), 0);
    EXPECT_FALSE(own.isConnected());
    DBConnection::setDBinfo(nullptr, nullptr, nullptr, nullptr);
}

TEST(PostgreSQL, SchemaBecomesTheSearchPath) {
    // Spaces, quotes and a comment marker in a schema name work only if the name is quoted
    // properly. The host registered through the first connection must not show up in the second,
    // so the counts are 1 and 0.
    TestDataSource a = TestDataSource::postgres("qv a"), b = TestDataSource::postgres("qv\"b'; --");
    if (!a.ok()) GTEST_SKIP() << a.why;
    auto ca = openConnection(a), cb = openConnection(b);
    ASSERT_TRUE(ca && cb);
    ASSERT_EQ(DBSchema::install(*ca), 0);
    ASSERT_EQ(DBSchema::install(*cb), 0);
    TxObject ta(ca.get()), tb(cb.get());
    ASSERT_EQ(ta.execStmt(DBStatement::call("SPQVR_RegisterHost", {"only-in-a", "m"})), 0);
    TQVR_RegisteredHost h;
    EXPECT_EQ(ta.count(h), 1);
    EXPECT_EQ(tb.count(h), 0);
}

TEST(Secrets, PasswordsAreNeverPrinted) {
    TestDataSource pg = TestDataSource::postgres();
    if (!pg.ok()) GTEST_SKIP() << pg.why;
    std::string log = TestDataSource::tempDir() + "/printed.log";
    Printer::setDefPrinter(new Printer(new PrinterToFile(log.c_str(), "w"), ~0ULL));
    dbtrace_config(1);
    {
        // The inner block ends the connections while the file printer is still set, so anything
        // they print on closing lands in the log too.
        DBConnection good;
        EXPECT_TRUE(connected(
            good.connect(pg.dsn.c_str(), pg.user.c_str(), pg.password.c_str(), pg.schema.c_str())));
        TxObject tx(&good);
        TQVR_RegisteredHost h;
        EXPECT_NE(tx.query(h), 0);  // no tables: an error is printed
        DBConnection bad;
        EXPECT_FALSE(connected(bad.connect(pg.dsn.c_str(), pg.user.c_str(), "Wr0ng-Pa55", "")));
        DBConnection inString;
        std::string cs = pg.dsn + "UID=" + pg.user + ";PWD=In-Str1ng-Pa55;";
        EXPECT_FALSE(connected(inString.connect(cs.c_str(), "", "", "")));
        EXPECT_EQ(
            DBConnectionPool::init(pg.dsn.c_str(), pg.user.c_str(), pg.password.c_str(), "", 1, 1),
            0);
        DBConnectionPool::terminate();
        std::string loc = writeFile("cfgloc-open", "dsn=x\npassword=Cfg-Pa55\n", 0644);
        CfglocData d;
        EXPECT_EQ(get_cfglocData(d, loc.c_str()), -1);
    }
    dbtrace_config(0);
    Printer::setDefPrinter(nullptr);
    std::string text = readFile(log);
    // These two messages prove that the log caught a success and a failure; an empty log would
    // pass the loop below.
    EXPECT_NE(text.find("connected to"), std::string::npos) << text;
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    for (const std::string& secret : {pg.password, std::string("Wr0ng-Pa55"),
                                      std::string("In-Str1ng-Pa55"), std::string("Cfg-Pa55")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " printed in:\n" << text;
}

}  // namespace
