// qvrconfig -i: where the data source name comes from, how the master
// configuration file is rewritten and rolled back, the questions, the file
// list and the topology files. The program runs as a child with its own
// master configuration file, location file and system root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBSchema.h"
#include "configurator/tests/ProgramRun.h"
#include "testing/TestDataSource.h"

namespace {

using cfgtest::has;
using cfgtest::readFile;

// A child whose standard input and output are pipes, so a test can wait for
// a question and then answer it, close its input, or signal it.
class Child {
public:
    Child(const std::vector<std::string>& words, const std::vector<std::string>& env_first) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env(env_first);
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<std::string> w(words);
        std::vector<char*> argv, envp;
        for (std::string& s : w) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Reads until the output holds text (false at its end without it).
    bool waitFor(const std::string& text) {
        while (got_.find(text) == std::string::npos)
            if (!readSome()) return false;
        return true;
    }
    void answer(const std::string& line) { EXPECT_EQ(write(in_, line.data(), line.size()), ssize_t(line.size())); }
    void signal(int sig) { kill(pid_, sig); }
    // Closes its input, reads the rest and gives its exit code (128 +
    // signal).
    int finish() {
        close(in_);
        in_ = -1;
        while (readSome()) {
        }
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    const std::string& output() const { return got_; }

private:
    bool readSome() {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        got_.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
    std::string got_;
};

const char* const AskFiles = "Continue? (y/n): ";

class QvrconfigInit : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qvrconfig-init-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        chmod(dir.c_str(), 0755);
        master = dir + "/Quarv.cfg";
        cfgloc = dir + "/cfgloc";
        sysroot = dir + "/sys";
        std::filesystem::create_directories(sysroot);
        db = TestDataSource::sqlite();
        ASSERT_TRUE(db.ok()) << db.why;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    void locate(const std::string& dsn) { writeFile(cfgloc, "# where the database is\ndsn = " + dsn + "\n", 0600); }
    // A database that already holds the configuration tables.
    void installTables() {
        DBConnection conn;
        ASSERT_LE(conn.connect(db.dsn.c_str(), "", "", ""), 1) << conn.lastError().c_str();
        ASSERT_EQ(DBSchema::install(conn), 0);
    }
    std::vector<std::string> env() const {
        return {"QV_MASTER_CFG=" + master, "QV_CFGLOC=" + cfgloc, "QV_SYSROOT=" + sysroot};
    }
    std::vector<std::string> words(const std::vector<std::string>& args) const {
        std::vector<std::string> w{QV_QVRCONFIG, "-i"};
        w.insert(w.end(), args.begin(), args.end());
        return w;
    }
    cfgtest::Result run(const std::vector<std::string>& args, const char* input = "", uid_t uid = 0) {
        // Ours first: the first of two equal names counts.
        std::vector<std::string> e = env();
        return cfgtest::runAs(uid, words(args), e, dir, input);
    }

    std::string dir, master, cfgloc, sysroot;
    TestDataSource db;
};

TEST_F(QvrconfigInit, NoDataSourceNameAnywhere) {
    for (const char* text : {"", "QuarvUserid = quarv\n", "QuarvDB = NONE\nQuarvConfig = /x\n"}) {
        SCOPED_TRACE(text);
        writeFile(master, text);
        const cfgtest::Result r = run({});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out,
                  "qvrconfig: 2544-011 No Data Source Name (DSN) was provided to identify the database which will "
                  "contain Quarvel database tables.\n");
        EXPECT_EQ(readFile(master), text);
    }
    // No master file either.
    std::filesystem::remove(master);
    EXPECT_EQ(run({}).rc, 1);
    EXPECT_FALSE(std::filesystem::exists(master));
}

// Each run ends with 2544-012 (no configuration file anywhere), which keeps
// the rewritten file.
TEST_F(QvrconfigInit, TheMasterFilePointsAtTheDatabase) {
    const std::string other = "QuarvUserid = quarv\n# QuarvDB = commented\nQuarvDB = old_source\n\n  quarvdb=x\n"
                              "QuarvServerHosts = h1";
    struct Case {
        const char* what;
        bool cfgloc;
        std::string before;  // "" = no master file
        mode_t mode;
        std::string after;
    } const cases[] = {
        {"the location file's source already named", true, "QuarvUserid = quarv\nQUARVDB = " + db.dsn + "\n", 0640,
         "QuarvUserid = quarv\nQUARVDB = " + db.dsn + "\n"},
        {"another source is commented out", true, other, 0600,
         "QuarvUserid = quarv\n# QuarvDB = commented\n#QuarvDB = old_source\n\n#  quarvdb=x\n"
         "QuarvServerHosts = h1\nQuarvDB = " +
             db.dsn + "\n"},
        {"no master file", true, "", 0644, "QuarvUserid = quarv\nQuarvGroupid = quarv\nQuarvDB = " + db.dsn + "\n"},
        {"the source from the master file alone", false, "QuarvDB = " + db.dsn + "\n", 0640,
         "QuarvDB = " + db.dsn + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(master);
        std::filesystem::remove(cfgloc);
        if (c.cfgloc) locate(db.dsn);
        if (!c.before.empty()) writeFile(master, c.before, c.mode);
        const cfgtest::Result r = run({});
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Quarvel tables are being created in the " + db.dsn + " database.\n")) << r.out;
        EXPECT_TRUE(has(r.out, "qvrconfig: 2544-012 No configuration files are found for initializing the "
                               "database.\n"))
            << r.out;
        EXPECT_EQ(readFile(master), c.after);
        struct stat st {};
        ASSERT_EQ(lstat(master.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

TEST_F(QvrconfigInit, ALinkAtTheMasterPathIsNotFollowed) {
    locate(db.dsn);
    const std::string target = dir + "/elsewhere";
    writeFile(target, "QuarvDB = old\n");
    std::filesystem::create_symlink(target, master);
    const cfgtest::Result r = run({});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(has(r.out, "qvrconfig: 2512-409 unable to create file " + master + ".\n")) << r.out;
    EXPECT_EQ(readFile(target), "QuarvDB = old\n");
    EXPECT_TRUE(std::filesystem::is_symlink(master));
}

// The QuarvConfig line is commented out while the run waits for its answer,
// the key line stays, and "n" (or the end of input) puts the file back byte
// for byte.
TEST_F(QvrconfigInit, QuarvConfigCommentedThenRolledBack) {
    const std::string cfg = dir + "/Quarv_config";
    writeFile(cfg, "ARCH = x86\n");
    const std::string before = "QuarvUserid = quarv\r\nQuarvConfig = " + cfg +
                               "\nQuarvConfigShmKey = 1234\nQuarvDB = old_source";
    for (const char* answer : {"n\n", ""}) {
        SCOPED_TRACE(answer);
        locate(db.dsn);
        writeFile(master, before, 0640);
        Child child(words({}), env());
        ASSERT_TRUE(child.waitFor(AskFiles)) << child.output();
        EXPECT_TRUE(has(child.output(), "from the following file or files:\n" + cfg + "\nContinue?"));
        EXPECT_EQ(readFile(master), "QuarvUserid = quarv\r\n#QuarvConfig = " + cfg +
                                        "\nQuarvConfigShmKey = 1234\n#QuarvDB = old_source\nQuarvDB = " + db.dsn +
                                        "\n");
        child.answer(answer);
        EXPECT_EQ(child.finish(), 0) << child.output();
        EXPECT_TRUE(has(child.output(), "qvrconfig: The database was not initialized.\n")) << child.output();
        EXPECT_EQ(readFile(master), before);
        struct stat st {};
        ASSERT_EQ(stat(master.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(QvrconfigInit, AnUnreachableDatabaseRollsBack) {
    const std::string unreachable = DBConnection::embeddedDSN((dir + "/no/such/dir/db.sqlite").c_str()).c_str();
    locate(unreachable);
    const std::string before = "QuarvDB = old_source\nQuarvConfig = /x\n";
    writeFile(master, before, 0600);
    const cfgtest::Result r = run({"-q", "-f", "/x"});
    EXPECT_EQ(r.rc, 255);
    EXPECT_TRUE(has(r.out, "qvrconfig: 2544-001 Cannot connect to the database defined by the DSN stanza " +
                               unreachable + ".\nqvrconfig: The database was not initialized.\n"))
        << r.out;
    EXPECT_EQ(readFile(master), before);
}

TEST_F(QvrconfigInit, ExistingDataAsksBeforeItIsReplaced) {
    installTables();
    locate(db.dsn);
    const std::string before = "QuarvUserid = quarv\nQuarvDB = old_source\n";
    const std::string cfg = dir + "/cfg";
    writeFile(cfg, "ARCH = x86\n");
    const std::string asked = "The database specified, " + db.dsn +
                              ", already contains Quarvel configuration data.\nDo you want to replace the Quarvel "
                              "configuration data? (y/n): ";
    for (const char* input : {"n\n", "what\nN\n", ""}) {
        SCOPED_TRACE(input);
        writeFile(master, before, 0640);
        const cfgtest::Result r = run({"-f", cfg}, input);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(has(r.out, asked + (std::string(input) == "what\nN\n" ? "Enter y or n: " : "") +
                                   "qvrconfig: The database was not initialized.\n"))
            << r.out;
        EXPECT_FALSE(has(r.out, "following file")) << r.out;
        EXPECT_EQ(readFile(master), before);
    }
    // "y" goes on to the file list; "-q" asks nothing.
    writeFile(master, before, 0640);
    cfgtest::Result r = run({"-f", cfg}, "y\nn\n");
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(has(r.out, asked + "Initializing configuration data in the Quarvel tables from the following file "
                                   "or files:\n" +
                               cfg + "\nContinue? (y/n): "))
        << r.out;
    writeFile(master, before, 0640);
    Child child(words({"-q", "-N", "-f", cfg}), env());
    ASSERT_TRUE(child.waitFor("from the following file or files:\n" + cfg + "\n")) << child.output();
    child.finish();
    EXPECT_TRUE(has(child.output(), "The database specified, " + db.dsn +
                                        ", already contains Quarvel configuration data.\nAll configuration data in "
                                        "the Quarvel tables is replaced.\n"))
        << child.output();
    EXPECT_FALSE(has(child.output(), "(y/n)")) << child.output();
}

TEST_F(QvrconfigInit, TheFileListOrder) {
    locate(db.dsn);
    const std::string home = "/home/qv";
    const std::string own = sysroot + home + "/Quarv_config";
    const std::string sample = sysroot + "/opt/tarselqv/Quarv/resmgr/full/samples/Quarv_config.l";
    writeFile(sysroot + "/etc/passwd", "root:x:0:0::/root:/bin/sh\nquarv:x:1000:1000::" + home + ":/bin/sh\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool quarvConfig, ownFile, sampleFile;
        std::string shown;
    } const cases[] = {
        {"-f first, in order", {"-f", "/b", "/a"}, true, true, true, "/b\n/a"},
        {"then QuarvConfig", {}, true, true, true, "/qc"},
        {"then the home of quarv", {}, false, true, true, own},
        {"then the sample", {}, false, false, true, sample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(master, std::string("QuarvDB = ") + db.dsn + "\n" + (c.quarvConfig ? "QuarvConfig = /qc\n" : ""));
        std::filesystem::remove(own);
        std::filesystem::remove(sample);
        if (c.ownFile) writeFile(own, "A = 1\n");
        if (c.sampleFile) writeFile(sample, "A = 1\n");
        const cfgtest::Result r = run(c.args, "");
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(has(r.out, "from the following file or files:\n" + c.shown + "\nContinue? (y/n): ")) << r.out;
    }
}

// The topology's temporary files, found as the ones that appeared in /tmp
// while the run waits at its question.
std::set<std::string> tmpFiles() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
        const std::string n = e.path().filename().string();
        if (n.rfind("Quarv_config.", 0) == 0 || n.rfind("Quarv_admin.", 0) == 0) names.insert(e.path().string());
    }
    return names;
}

TEST_F(QvrconfigInit, TopologyFilesAndTheirRemoval) {
    locate(db.dsn);
    const std::string topo = dir + "/topology";
    writeFile(topo, "qv-config: ARCH = x86\nMACHINE_GROUPS = g1\nqv-regions: type = region\nregion_mgr_list = h1\n");
    for (const char* end : {"answer", "SIGTERM"}) {
        SCOPED_TRACE(end);
        writeFile(master, "QuarvDB = " + db.dsn + "\n");
        const std::set<std::string> before = tmpFiles();
        Child child(words({"-t", topo}), env());
        ASSERT_TRUE(child.waitFor(AskFiles)) << child.output();
        EXPECT_TRUE(has(child.output(), "from the following file or files:\n" + topo + "\nContinue?"))
            << child.output();
        std::string config, admin;
        for (const std::string& n : tmpFiles()) {
            if (before.count(n)) continue;
            (n.find("Quarv_config.") != std::string::npos ? config : admin) = n;
        }
        ASSERT_FALSE(config.empty());
        ASSERT_FALSE(admin.empty());
        const std::string text = readFile(config);
        const std::string last = "ADMIN_FILE = " + admin + "\n";
        ASSERT_GE(text.size(), last.size());
        EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
        EXPECT_TRUE(has(readFile(admin), "qv-regions:  type = region\nregion_mgr_list = h1\n"));
        if (std::string(end) == "SIGTERM") {
            child.signal(SIGTERM);
            EXPECT_EQ(child.finish(), 1);
        } else {
            child.answer("n\n");
            EXPECT_EQ(child.finish(), 0);
        }
        EXPECT_FALSE(std::filesystem::exists(config));
        EXPECT_FALSE(std::filesystem::exists(admin));
    }
    // Loaded into the database: the regions came through the administration
    // file, and the temporaries are gone after the load as well.
    writeFile(master, "QuarvDB = " + db.dsn + "\n");
    const std::set<std::string> before = tmpFiles();
    const cfgtest::Result r = run({"-q", "-N", "-t", topo});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, "qvrconfig: The database initialization has completed.\n")) << r.out;
    for (const std::string& n : tmpFiles()) EXPECT_TRUE(before.count(n)) << n << " was left";
    const cfgtest::Result shown = cfgtest::runAs(0, {QV_QVRCONFIG, "-s", "-d", "region=qv-regions"}, env(), dir, "");
    EXPECT_EQ(shown.rc, 0) << shown.out;
    EXPECT_TRUE(has(shown.out, "qv-regions: type = region\n\tregion_mgr_list = h1\n")) << shown.out;
}

TEST_F(QvrconfigInit, OnlyRoot) {
    locate(db.dsn);
    writeFile(master, "QuarvDB = old\n");
    const cfgtest::Result r = run({}, "", 65534);
    EXPECT_EQ(r.rc, 255);
    EXPECT_EQ(r.out, "qvrconfig: 2539-615 The -i command must be run as root.\n");
    EXPECT_EQ(readFile(master), "QuarvDB = old\n");
}

}  // namespace
