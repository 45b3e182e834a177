// The configuration database as the refresh's source, end to end on SQLite
// and on the private PostgreSQL server (a login role of the test's own, whose
// password is in the location file and whose schema is its name):
// qvrconfig -i loads the files and points the master file at the database,
// the files go, and the configurator reads the database into the segment,
// registers and deregisters the host, rewrites the segment only after a
// change, refuses an older schema, and keeps the database password out of
// everything it writes; and the update mode finds the node's master through
// the database or the segment.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TQV_SchemaVersion.h"
#include "base_class/DBSchema.h"
#include "base_class/tests/DbBackends.h"
#include "base_class/TxObject.h"
#include "config/QvConfigStats.h"
#include "configurator/tests/RefreshFixture.h"
#include "security/ClusterSecret.h"
#include "testing/TestDataSource.h"

namespace {

using cfgtest::has;
using cfgtest::Result;

const char* const Password = "Pw-7f3c9e1b-not-in-the-segment";

// Polls for cond, bounded; the effect waited for is the caller's own.
bool waitUntil(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// The fake daemon under the name Quarv_master, as root, journaling the
// signals it gets into its communication directory; stopped at the end.
struct PlayedMaster {
    std::string comm;
    pid_t pid = -1;
    void start(const std::string& dir, const std::string& secret) {
        comm = dir;
        ASSERT_EQ(ClusterSecret::create(secret.c_str()), 0);
        const std::string env_secret = "QV_CLUSTER_SECRET_FILE=" + secret;
        pid = fork();
        if (pid == 0) {
            putenv(const_cast<char*>(env_secret.c_str()));
            const char* argv[] = {"Quarv_master", "-c", comm.c_str(), nullptr};
            execve(QV_FAKEDAEMON, const_cast<char**>(argv), environ);
            _exit(127);
        }
        ASSERT_TRUE(waitUntil([&] { return has(journal(), "event=start"); })) << journal();
        // The pid file the real master keeps: root's, written by root alone.
        const std::string file = comm + "/Quarv_master.pid";
        std::ofstream(file) << pid << "\n";
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    std::string journal() const { return cfgtest::readFile(comm + "/Quarv_master.journal"); }
    bool got(int sig) const { return has(journal(), "signal=" + std::to_string(sig) + "\n"); }
    ~PlayedMaster() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

template <class Backend>
class DbSource : public cfgtest::RefreshFixture {
protected:
    void SetUp() override {
        RefreshFixture::SetUp();
        if (HasFatalFailure()) return;
        db = Backend::make();
        if (!db.ok()) GTEST_SKIP() << db.why;
        if (!db.user.empty()) {
            // The pool takes its schema from the location file's user.
            user = db.schema;
            DBConnection admin;
            ASSERT_LE(admin.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), ""), 1)
                << admin.lastError().c_str();
            const std::string role = DBTable::quoteName(user.c_str());
            ASSERT_EQ(admin.execDirect(("CREATE ROLE " + role + " LOGIN PASSWORD '" + Password + "'").c_str()), 0)
                << admin.lastError().c_str();
            // Installing the tables creates the schema when it is missing.
            ASSERT_EQ(admin.execDirect(("GRANT CREATE ON DATABASE postgres TO " + role).c_str()), 0)
                << admin.lastError().c_str();
            role_made = true;
        }
        cfgloc = box.dir + "/cfgloc";
        write(cfgloc, "dsn = " + db.dsn + "\nuser = " + user + "\npassword = " + Password + "\n");
        chmod(cfgloc.c_str(), 0600);
        files_tree = filesTree();
        const Result r = qvrconfig({"-i", "-q", "-f", config_file});
        ASSERT_EQ(r.rc, 0) << r.out << r.err;
        ASSERT_TRUE(has(cfgtest::readFile(box.master_file), "QuarvDB = " + db.dsn + "\n"))
            << cfgtest::readFile(box.master_file);
        std::filesystem::remove(config_file);
        std::filesystem::remove(admin_file);
    }

    void TearDown() override {
        if (!role_made) return;
        DBConnection admin;
        if (admin.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), "") > 1) return;
        const std::string role = DBTable::quoteName(db.schema.c_str());
        admin.execDirect(("DROP OWNED BY " + role + " CASCADE").c_str());
        admin.execDirect(("DROP ROLE " + role).c_str());
    }

    std::vector<std::string> dbEnv() const {
        return {"QV_MASTER_CFG=" + box.master_file, "QV_CFGLOC=" + cfgloc, "QV_SYSROOT=" + box.dir + "/sys"};
    }
    Result qvrconfig(const std::vector<std::string>& args) {
        std::vector<std::string> words{QV_QVRCONFIG};
        words.insert(words.end(), args.begin(), args.end());
        Result r = cfgtest::runAs(0, words, dbEnv(), box.dir, "");
        logs += r.out + r.err;
        return r;
    }
    Result refresh(const std::vector<std::string>& args = {}, int stdout_fd = -1) {
        Result r = run(args, {"QV_CFGLOC=" + cfgloc}, stdout_fd);
        logs += r.out + r.err;
        return r;
    }

    // The database as a test sees it, through a connection of its own.
    int connect(DBConnection& conn) {
        return conn.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str());
    }
    std::vector<std::string> registered() {
        DBConnection conn;
        EXPECT_LE(connect(conn), 1) << conn.lastError().c_str();
        TxObject tx(&conn);
        std::vector<std::string> out;
        TQVR_RegisteredHost proto;
        if (tx.query(proto, DBCondition()) != 0) return out;
        for (TQVR_RegisteredHost row; tx.fetch(row) == 0; row = TQVR_RegisteredHost())
            out.push_back(std::string(row.host_name.c_str()) + ">" + row.master_host.c_str());
        return out;
    }
    void setSchemaVersion(int version) {
        DBConnection conn;
        ASSERT_LE(connect(conn), 1) << conn.lastError().c_str();
        TxObject tx(&conn);
        TQV_SchemaVersion v;
        v.version = version;
        ASSERT_EQ(tx.update(v, DBCondition()), 0) << tx.lastError().c_str();
    }

    uint64_t sequence(int key) {
        QvShmImage im;
        return image(key, im) && im.complete() ? im.writeSequence() : 0;
    }
    std::string segmentTree(int key) {
        QvShmImage im;
        if (!image(key, im) || !im.complete()) return "no segment";
        SimpleVector<datum> six(0, 5);
        if (!segmentBuffers(im, six)) return "no buffers";
        string err;
        std::shared_ptr<ConfigTree> back = QvConfigBuffers::decodeShmBuffers(six, err);
        clearDatumList(six);
        return back ? cfgtest::canonical(*back) : std::string("undecodable: ") + err.data();
    }

    TestDataSource db;
    std::string cfgloc, files_tree, logs;
    std::string user = "quarv";  // the location file's
    bool role_made = false;
};

TYPED_TEST_SUITE(DbSource, DbBackends, DbBackendNames);

TYPED_TEST(DbSource, TheRefreshWritesTheDatabasesTreeAndRewritesItOnlyAfterAChange) {
    const int key = this->box.generation(1);
    const Result first = this->refresh();
    ASSERT_EQ(first.rc, 0) << first.err;
    EXPECT_EQ(this->modeOf(key), 0744);
    EXPECT_EQ(this->segmentTree(key), this->files_tree);
    QvShmImage im;
    ASSERT_TRUE(this->image(key, im));
    QvConfigStats stats;
    ASSERT_EQ(im.sourceData(stats), 1);
    EXPECT_EQ(stats._kind, QvConfigStats::DB_STATS);
    EXPECT_EQ(this->registered(), std::vector<std::string>{}) << "only -s registers";

    // Unchanged: the stamp is compared and nothing is written.
    const uint64_t seq = this->sequence(key);
    ASSERT_NE(seq, 0u);
    const Result same = this->refresh();
    EXPECT_EQ(same.rc, 0) << same.err;
    EXPECT_TRUE(has(same.err, "is current.\n")) << same.err;
    EXPECT_EQ(this->sequence(key), seq);

    // A change raises the stamp; the next refresh writes the new value.
    const Result change = this->qvrconfig({"-N", "-s", "-c", "class=big", "max_processors=96"});
    ASSERT_EQ(change.rc, 0) << change.out << change.err;
    const Result after = this->refresh();
    ASSERT_EQ(after.rc, 0) << after.err;
    EXPECT_GT(this->sequence(key), seq);
    const std::string changed = this->segmentTree(key);
    EXPECT_TRUE(has(changed, "class big\n  type = class\n  max_processors = 96\n")) << changed;
    const uint64_t rewritten = this->sequence(key);
    EXPECT_EQ(this->refresh().rc, 0);
    EXPECT_EQ(this->sequence(key), rewritten);
}

TYPED_TEST(DbSource, RegisterThenDeleteRemovesTheRowAndTheSegments) {
    const int key = this->box.generation(1);
    const Result reg = this->refresh({"-s"});
    ASSERT_EQ(reg.rc, 0) << reg.err;
    const std::vector<std::string> rows = this->registered();
    ASSERT_EQ(rows.size(), 1u);
    const std::string host = rows[0].substr(0, rows[0].find('>'));
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(rows[0], host + ">" + host) << "the host registers as its own master";
    // Registering again keeps one row.
    shmtest::removeKey(key);
    ASSERT_EQ(this->refresh({"-s"}).rc, 0);
    EXPECT_EQ(this->registered(), rows);

    const Result del = this->refresh({"-d"});
    EXPECT_EQ(del.rc, 0) << del.out << del.err;
    EXPECT_TRUE(has(del.out + del.err, "Deregistering host " + host + "\n")) << del.out << del.err;
    EXPECT_EQ(this->registered(), std::vector<std::string>{});
    EXPECT_EQ(this->modeOf(key), -1);
    EXPECT_EQ(semget(key, 0, 0), -1);
}

TYPED_TEST(DbSource, AnOlderSchemaGives2544_019AndWritesNothing) {
    this->setSchemaVersion(DBSchema::CURRENT_VERSION - 1);
    const int key = this->box.generation(1);
    const Result r = this->refresh({"-s"});
    EXPECT_EQ(r.rc, 8) << r.err;
    EXPECT_TRUE(has(r.err, "Quarv_configurator: 2544-019 The Quarvel database schema is not current. Run the "
                           "qvdbupdate command to install the current schema.\n"))
        << r.err;
    EXPECT_NE(this->modeOf(key), 0744);
    EXPECT_EQ(this->sequence(key), 0u);
    EXPECT_EQ(this->registered(), std::vector<std::string>{});

    // A segment written before stays as it was.
    this->setSchemaVersion(DBSchema::CURRENT_VERSION);
    ASSERT_EQ(this->refresh().rc, 0);
    const uint64_t seq = this->sequence(key);
    ASSERT_EQ(this->qvrconfig({"-N", "-c", "RESTARTS_PER_HOUR=3"}).rc, 0);
    this->setSchemaVersion(DBSchema::CURRENT_VERSION - 1);
    EXPECT_EQ(this->refresh().rc, 8);
    EXPECT_EQ(this->sequence(key), seq);
    EXPECT_EQ(this->segmentTree(key), this->files_tree);
}

// The segment is world-readable and the raw buffers go to a parent: the
// password of the location file is in neither, nor in any output or log.
TYPED_TEST(DbSource, TheDatabasePasswordIsWrittenNowhere) {
    const int key = this->box.generation(1);
    ASSERT_EQ(this->refresh({"-s"}).rc, 0);
    const std::string records = this->box.dir + "/records";
    const int fd = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const Result parent = this->refresh({"-r"}, fd);
    close(fd);
    ASSERT_EQ(parent.rc, 0) << parent.err;
    int count = 0;
    SimpleVector<datum> eight(0, 5);
    ASSERT_TRUE(cfgtest::readParentRecords(records, count, eight));
    EXPECT_EQ(count, 8);
    std::string raw;
    for (int i = 0; i < eight.size(); ++i) raw.append(eight[i].dptr, static_cast<size_t>(eight[i].dsize));
    clearDatumList(eight);
    EXPECT_FALSE(raw.empty());
    ASSERT_EQ(this->refresh({"-d"}).rc, 0);

    QvShmImage im;
    ASSERT_EQ(this->refresh().rc, 0);
    ASSERT_TRUE(this->image(key, im));
    const std::string segment(im.bytes.begin(), im.bytes.end());
    ASSERT_TRUE(has(segment, "max_processors")) << "the segment holds the configuration";
    EXPECT_FALSE(has(segment, Password));
    EXPECT_FALSE(has(raw, Password));
    EXPECT_FALSE(has(cfgtest::readFile(records), Password));
    EXPECT_FALSE(has(this->logs, Password)) << this->logs;
    // A password the server refuses (PostgreSQL checks it; SQLite has
    // none) is not shown in the failure either.
    const std::string wrong = std::string(Password) + "-wrong";
    this->write(this->cfgloc, "dsn = " + this->db.dsn + "\nuser = " + this->user + "\npassword = " + wrong + "\n");
    const Result refused = this->refresh();
    EXPECT_EQ(refused.rc, this->db.user.empty() ? 0 : 1) << refused.err;
    EXPECT_FALSE(has(refused.out + refused.err, wrong)) << refused.err;
    EXPECT_FALSE(has(this->logs, Password)) << this->logs;

    // Every file the runs left in the sandbox but the location file itself.
    for (const auto& e : std::filesystem::recursive_directory_iterator(this->box.dir)) {
        if (!e.is_regular_file() || e.path() == this->cfgloc) continue;
        SCOPED_TRACE(e.path().string());
        EXPECT_FALSE(has(cfgtest::readFile(e.path().string()), Password));
    }
}

// The node's configuration lives in the database alone: the update mode
// finds the master's communication directory (a value only the database
// holds) there when there is no segment, in a current segment, and in the
// segment as it is when the database cannot give it; only with no master
// named there do the segments go.
TYPED_TEST(DbSource, TheUpdateModeFindsTheMasterThroughTheDatabaseOrTheSegment) {
    const std::string comm = this->box.dir + "/comm";
    std::filesystem::create_directories(comm);
    const Result set = this->qvrconfig({"-N", "-c", "COMM=" + comm, "MASTER=" QV_FAKEDAEMON});
    ASSERT_EQ(set.rc, 0) << set.out << set.err;
    PlayedMaster master;
    master.start(comm, this->box.dir + "/secret");
    if (this->HasFatalFailure()) return;
    const std::string p = std::to_string(master.pid);
    const int key = this->box.generation(1);
    ASSERT_EQ(this->modeOf(key), -1);

    struct Row {
        const char* what;
        std::function<void()> before;
        const char* option;
        int sig;
        std::string line;
        const char* err;  // a line the run prints on standard error
    } const rows[] = {
        {"no segment: the database", [] {}, "reconfig", SIGHUP, "Sending SIGHUP(reconfig) to Quarv_master(" + p + ")\n",
         ""},
        {"a current segment",
         [&] {
             ASSERT_EQ(this->refresh().rc, 0);
             ASSERT_EQ(this->modeOf(key), 0744);
         },
         "recycle", SIGINT, "Sending SIGINT(recycle) to Quarv_master(" + p + ") and other daemons\n", ""},
        {"a stale segment and a database that cannot give the configuration",
         [&] {
             ASSERT_EQ(this->qvrconfig({"-N", "-c", "RESTARTS_PER_HOUR=3"}).rc, 0);
             this->setSchemaVersion(DBSchema::CURRENT_VERSION - 1);
         },
         "stop", SIGTERM, "Sending SIGTERM(shutdown) to Quarv_master(" + p + ")\n",
         "The configuration was taken from the shared memory segment as it is.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.before();
        if (this->HasFatalFailure()) return;
        const int mode = this->modeOf(key);
        const Result r = this->refresh({"-u", row.option});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, row.line) << r.err;
        EXPECT_TRUE(has(r.err, row.err)) << r.err;
        ASSERT_TRUE(waitUntil([&] { return master.got(row.sig); })) << master.journal();
        EXPECT_EQ(this->modeOf(key), mode) << "the update mode writes and removes no segment while a master runs";
    }
    int st = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(master.pid, &st, WNOHANG) == master.pid; })) << master.journal();
    master.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // The master gone with its pid file: the segments go.
    std::filesystem::remove(comm + "/Quarv_master.pid");
    this->setSchemaVersion(DBSchema::CURRENT_VERSION);
    const Result gone = this->refresh({"-u", "reconfig"});
    EXPECT_EQ(gone.rc, 0) << gone.err;
    EXPECT_EQ(gone.out.rfind("Deleting shared memory\n", 0), 0u) << gone.out;
    EXPECT_EQ(this->modeOf(key), -1);
    EXPECT_EQ(semget(key, 0, 0), -1);
}

}  // namespace
