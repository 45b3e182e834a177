// qvrqetag and qvrrmetag as programs, run as the users daemon and bin (and
// root), against the resource manager program on a SQLite configuration
// database that holds the tags: listings with and without filters, removal
// of one's own tags, refusal of another user's (by the command, and by the
// resource manager when the command's configuration calls the sender an
// administrator), unknown tags, and command lines that end before any
// request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TxObject.h"
#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrqetag/QvrqetagMessages.h"
#include "configurator/tests/ProgramRun.h"
#include "resmgr/tests/ResMgrProgram.h"
#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "testing/TestDataSource.h"
#include "util/testing/TestPort.h"

namespace {

namespace M = EtagMsg;

constexpr const char* RmAddress = "127.0.0.177";
constexpr const char* RmNode = "etagrm";
// Commands connect from 127.0.0.1: the credential names that host.
constexpr const char* ClientNode = "etagclient";
// The user and uid columns of Rows must agree with these ids: the commands find their invoker's
// name from the uid they run under.
constexpr uid_t Daemon = 1, Bin = 2;
// The installed cluster, the coefficient row and every tag row must carry the same cluster id.
constexpr int Cluster = 4;

// One database row. A tag is the set of rows that share a name, one for each frequency; the row
// whose saving and degradation are both 0 is the tag's default.
struct Row {
    const char* name;
    int uid;
    const char* user;
    int freq;
    double saving, degradation;
    const char* step;
    // Seconds since the epoch. 1000000000 falls in September 2001 and 1700000000 in November 2023,
    // so a removal date in 2010 separates the two.
    int64_t last;
};

// daemon: t1 (default 2000, and 2400) and t2 of job etagrm.5, last used in
// 2001; bin: b1 of step etagrm.7.0, and nodef without a default row.
const Row Rows[] = {
    {"t1", 1, "daemon", 2000, 0, 0, "etagrm.3.0", 1700000000},
    {"t1", 1, "daemon", 2400, 0.1, -0.2, "etagrm.3.0", 1700000000},
    {"t2", 1, "daemon", 2200, 0, 0, "etagrm.5.0", 1000000000},
    {"b1", 2, "bin", 2100, 0, 0, "etagrm.7.0", 1700000000},
    {"nodef", 2, "bin", 1900, 0.05, 0.05, "etagrm.8.0", 1700000000},
};

// The display of one tag as the listing prints it, from the rows above.
std::string shown(const char* user, const char* name) {
    // Must match the program's output byte for byte, as the listing test searches for the whole
    // block.
    std::string out = std::string("Energy Tag: ") + user + "." + name + "\n" +
                      "  Frequency(KHz)     Power(W)   Saving(%)    Time(s)  Degrade(%)\n";
    // Rows are picked by name alone, so two users in Rows must not share a tag name, or their rows
    // would merge into one block.
    std::vector<const Row*> rows;
    for (const Row& r : Rows)
        if (std::string(r.name) == name) rows.push_back(&r);
    // Highest frequency first.
    std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->freq > b->freq; });
    // For t1 this gives 2400 first, without a star, then 2000 with one.
    for (const Row* r : rows) {
        char line[256];
        // Power is 100 plus the frequency and the time is 600, the same values fillDatabase
        // stores; change both places together. Saving and degradation are stored as fractions and
        // shown as percentages: the 2400 row prints 2500.00, 10.00, 600 and -20.00.
        std::snprintf(line, sizeof line, "%c %14d %12.2f %11.2f %10d %11.2f\n",
                      r->saving == 0 && r->degradation == 0 ? '*' : ' ', r->freq, 100.0 + r->freq, r->saving * 100,
                      600, r->degradation * 100);
        out += line;
    }
    // The empty line belongs to the block. Without it the listing test would find a newline left
    // over after it has taken out every expected tag.
    return out + "\n";
}

// Gives each test its own directory, database, credential service and resource manager process.
// The commands run as separate programs too, so a test sees only their exit status, their output,
// the resource manager's log and the database.
class EtagCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, but TearDown still
        // runs, so every member needs an initial value that TearDown can handle.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the commands as other users";
        db = TestDataSource::sqlite();
        if (!db.ok()) GTEST_SKIP() << db.why;
        // mkdtemp replaces the X characters in place, hence a writable array and not a string
        // literal.
        char t[] = "/tmp/qv-etag-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        // Assigned only once the directory exists: TearDown deletes whatever root names and does
        // nothing while it is empty.
        root = t;
        // The users read the configuration and reach the credential service.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        for (const char* sub : {"comm", "spool", "log"}) std::filesystem::create_directories(root + "/" + sub);
        // Set explicitly because the mode create_directories leaves depends on the umask, and
        // daemon and bin must be able to enter the directory.
        ASSERT_EQ(chmod((root + "/comm").c_str(), 0755), 0);
        port = qvtest::freePortBelowEphemeral(RmAddress);
        // Neither port is held while the other is looked for, so the same number can come up
        // twice; the search repeats until they differ.
        do master_port = qvtest::freePortBelowEphemeral(RmAddress);
        while (master_port == port);
        // Maps both addresses to node names. Written before any program starts, since the commands
        // and the resource manager are both pointed at this file.
        write("hosts", std::string(RmAddress) + " " + RmNode + "\n127.0.0.1 " + ClientNode + "\n");
        // The resource manager's master configuration. It alone names the database; the commands'
        // cmd.cfg does not, so they reach the tags only through the resource manager.
        write("Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root + "/Quarv_config\nQuarvDB = " + db.dsn + "\n");
        write("Quarv_admin", std::string(RmNode) + ": type = machine\n");
        write("Quarv_config", config("root"));
        // The commands' own copy, which may call someone else an administrator.
        write("cmd.cfg", "QuarvUserid = root\nQuarvConfig = " + root + "/cmd_config\n");
        // Starts out equal to Quarv_config. Being a separate file, it can be rewritten in a test
        // without changing what the resource manager reads.
        write("cmd_config", config("root"));
        // The secret file must exist before setupDaemon is given its path, and the credential
        // service started further down works with the process's secret.
        ASSERT_EQ(ClusterSecret::create((root + "/secret").c_str()), 0);
        ASSERT_EQ(StreamSecurity::setupDaemon((root + "/secret").c_str()), 0);
        // These are the commands' settings. startResMgr hands the resource manager its own master
        // configuration and node name, so the two sides differ in both. TZ is fixed so that a -t
        // date means the same instant on every host.
        for (const auto& [k, v] : std::vector<std::pair<const char*, std::string>>{
                 {"QV_MASTER_CFG", root + "/cmd.cfg"},
                 {"QV_HOSTS_FILE", root + "/hosts"},
                 {"QV_NODE_NAME", ClientNode},
                 {StreamSecurity::SecretFileVariable, root + "/secret"},
                 {"TZ", "UTC"},
                 {"LANG", "C"}})
            setenv(k, v.c_str(), 1);
        // The tags and the coefficient row are committed before the resource manager starts, so no
        // test depends on it noticing a later change.
        fillDatabase();
        // Its endpoint lies in the COMM directory that config() names to both sides.
        service = std::make_unique<CredentialService>(ClusterSecret::process(), ClientNode,
                                                      root + "/comm/" + StreamSecurity::CredentialServiceName);
        ASSERT_EQ(service->start(), 0);
        // Comes last, since the program needs the configuration files, the secret and the filled
        // database.
        startResMgr();
    }
    // Runs after skipped and failed set-ups as well, so each step accepts a member that was never
    // set. The program and the service end before the directory holding their files is removed.
    void TearDown() override {
        stopResMgr();
        if (service) service->stop();
        service.reset();
        StreamSecurity::reset();
        for (const char* k : {"QV_MASTER_CFG", "QV_HOSTS_FILE", "QV_NODE_NAME", StreamSecurity::SecretFileVariable})
            unsetenv(k);
        if (!root.empty()) std::filesystem::remove_all(root);
    }

    // The administrator list is the only part that varies between calls. Both ports must be chosen
    // before the first call, because their numbers are written into the text.
    std::string config(const std::string& admins) const {
        return "ADMIN_FILE = " + root + "/Quarv_admin\nSPOOL = " + root + "/spool\nLOG = " + root +
               "/log\nCOMM = " + root + "/comm\nRESOURCE_MGR_HOST = " + RmNode +
               "\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(port) +
               "\nMASTER_STREAM_PORT = " + std::to_string(master_port) + "\nQUARV_ADMIN = " + admins +
               "\nAPI_QUERY_TIMEOUT = 120\n";
    }
    // Truncates, so writing a name again replaces the whole file; the next command started reads
    // the new text. Mode 0644 lets daemon and bin read what root writes.
    void write(const std::string& name, const std::string& text) const {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), 0644);
    }

    void fillDatabase() {
        rmtest::installCluster(db, Cluster);
        DBConnection c;
        const int rc = c.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str());
        // Results 0 and 1 both count as connected, here and in rowsOf.
        ASSERT_TRUE(rc == 0 || rc == 1) << c.lastError().c_str();
        TxObject tx(&c);
        // A coefficient row switches the cluster's energy function on.
        rmtest::insertCoefficients(tx, Cluster, {{2000, 0, 0, 0, 0, 0, 0}});
        // Each entry of Rows becomes one insert, so t1 takes two. The power and time formulas are
        // those that shown() repeats.
        for (const Row& r : Rows) {
            TQVR_EnergyPolicyTag t;
            t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
            t.energy_tag_name = r.name;
            t.userid = r.uid;
            t.user_name = r.user;
            t.frequency = r.freq;
            t.clusterID = Cluster;
            t.job_step_id = r.step;
            t.last_used_time = r.last;
            t.power = 100.0 + r.freq;
            t.energy_saving_pct = r.saving;
            t.exec_time = 600;
            t.perf_degrad_pct = r.degradation;
            ASSERT_EQ(tx.insert(t), 0) << tx.lastError().c_str();
        }
        // Until the commit, the resource manager's own connection would not see the rows.
        ASSERT_EQ(tx.commit(), 0);
    }

    // The rows of the named tag left in the database.
    int rowsOf(const char* name) {
        // A new connection for each count reads what the resource manager, a different process,
        // has committed by then.
        DBConnection c;
        const int rc = c.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str());
        EXPECT_TRUE(rc == 0 || rc == 1);
        TxObject tx(&c);
        TQVR_EnergyPolicyTag t;
        DBCondition cond;
        // Counts by name whoever the owner is: 2 for t1 at the start, 1 for each of the others, 0
        // once a tag is gone.
        cond.equals("energy_tag_name", std::string(name));
        return tx.count(t, cond);
    }

    void startResMgr() {
        // The variables passed here point the program at Quarv.cfg and the node name etagrm
        // instead of the commands' settings. Its error output goes to the file that log() reads.
        pid = rmtest::startResMgr(QV_RESMGR_BIN, root + "/comm", root + "/log",
                                  {"QV_MASTER_CFG=" + root + "/Quarv.cfg", "QV_HOSTS_FILE=" + root + "/hosts",
                                   "QV_NODE_NAME=" + std::string(RmNode),
                                   std::string(StreamSecurity::SecretFileVariable) + "=" + root + "/secret"},
                                  root + "/log/resd.err", false);
        ASSERT_GT(pid, 0);
        // A steady clock, so that a change of the system time neither shortens nor extends the
        // wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The program is ready once it accepts a connection. Running a command earlier would test
        // the start-up race and not the command.
        while (!listening()) {
            // exitCode stays negative while the program runs. One that ends early therefore fails
            // the test at once, with its log, instead of using up the 120 seconds.
            ASSERT_LT(rmtest::exitCode(pid), 0) << cfgtest::readFile(root + "/log/resd.err");
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the resource manager does not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Tries one connection and closes it again. Each poll needs a new socket, as one whose connect
    // failed is not dependably reusable.
    bool listening() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, RmAddress, &a.sin_addr);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    // Setting pid back to -1 makes a second call do nothing, and the same value covers a set-up
    // that never started the program.
    void stopResMgr() {
        if (pid <= 0) return;
        rmtest::stopProgram(pid, 60);
        pid = -1;
    }

    // Runs one of the two programs under the given uid; the program's path is the first word, as
    // in argv.
    cfgtest::Result run(const char* program, const std::vector<std::string>& args, uid_t uid) const {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        return cfgtest::runAs(uid, words, {}, root);
    }
    cfgtest::Result query(const std::vector<std::string>& args, uid_t uid = Daemon) const {
        return run(QV_QVRQETAG, args, uid);
    }
    cfgtest::Result remove(const std::vector<std::string>& args, uid_t uid = Daemon) const {
        return run(QV_QVRRMETAG, args, uid);
    }
    // The resource manager's error output so far, used both to check a refusal and to explain a
    // failed expectation.
    std::string log() const { return cfgtest::readFile(root + "/log/resd.err"); }

    TestDataSource db;
    std::string root;
    int port = 0, master_port = 0;
    // Positive only while a started resource manager has not been stopped yet.
    pid_t pid = -1;
    std::unique_ptr<CredentialService> service;
};

// Brackets keep the argument boundaries visible in failure traces: "-e" and "t1" become
// "[-e][t1]", and an empty argument shows as "[]".
std::string words(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += "[" + a + "]";
    return s;
}

TEST_F(EtagCommands, CatalogHoldsEveryDefaultText) {
    // The catalog's path comes from the test's environment. When the variable is unset the test
    // fails rather than skips.
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr);
    cmdtest::expectCatalogHolds(path, M::All);
}

// Compares each listing as a set of blocks, because the order of tags is not part of what is
// checked. The tags come from Rows, and no case changes the database, so the cases are independent
// of each other.
TEST_F(EtagCommands, ListingsWithAndWithoutFilters) {
    const std::string none = "qvrqetag: There is no energy policy tag status to report.\n";
    // The only row of nodef has 0.05 for both saving and degradation, so no row is its default,
    // and the listing is expected to print this line in place of a block.
    const std::string nodef = "qvrqetag: Failed to get default frequency, with energy tag name = nodef and userid = 2.\n";
    // An empty listing and a tag without a default row are still successes: every case expects
    // status 0.
    struct Case {
        const char* what;
        uid_t uid;
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> lines;  // the tag blocks or lines, in any order
    } const cases[] = {
        {"the invoking user's", Daemon, {}, 0, {shown("daemon", "t1"), shown("daemon", "t2")}},
        {"by name", Daemon, {"-e", "t1"}, 0, {shown("daemon", "t1")}},
        {"by full name", Bin, {"-e", "daemon.t1"}, 0, {shown("daemon", "t1")}},
        {"another user's, one without a default row", Daemon, {"-u", "bin"}, 0, {shown("bin", "b1"), nodef}},
        {"by job", Daemon, {"-j", "etagrm.5"}, 0, {shown("daemon", "t2")}},
        {"by step", Bin, {"-j", "etagrm.7.0"}, 0, {shown("bin", "b1")}},
        {"another user's job", Bin, {"-j", "etagrm.5"}, 0, {none}},
        {"an unknown tag", Daemon, {"-e", "nosuch"}, 0, {none}},
        {"root's listing holds every user's", 0, {}, 0,
         {shown("daemon", "t1"), shown("daemon", "t2"), shown("bin", "b1"), nodef}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + words(c.args));
        const cfgtest::Result r = query(c.args, c.uid);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        // Expected blocks are cut out of this copy one by one, while r.out stays whole for the
        // messages.
        std::string rest = r.out;
        for (const std::string& l : c.lines) {
            // Stops at the first missing block, since erasing at npos would throw.
            const size_t at = rest.find(l);
            ASSERT_NE(at, std::string::npos) << "missing:\n" << l << "in:\n" << r.out << log();
            // Only one occurrence is removed, so a tag printed twice leaves its second copy
            // behind.
            rest.erase(at, l.size());
        }
        // Anything left is output nobody expected, such as a tag of another user that a filter
        // should have dropped.
        EXPECT_EQ(rest, "") << r.out;
    }
}

// The refusals come first, while all tags still exist; the removals after them use the tags up, so
// the order of the steps matters.
TEST_F(EtagCommands, RemovalOfOwnTagsAndRefusalOfOthers) {
    // Another user's tags: the command refuses before asking.
    cfgtest::Result r = remove({"-u", "bin"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrrmetag: The command failed because only administrator or bin can remove energy policy tags "
                     "for bin.\n");
    // Reaches the same refusal through the user part of the tag word instead of -u.
    r = remove({"-e", "bin.b1"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrrmetag: The command failed because only administrator or bin can remove energy policy tags "
                     "for bin.\n");
    // The command's configuration calls daemon an administrator, the
    // resource manager's does not: the resource manager refuses.
    write("cmd_config", config("daemon"));
    // This time the local check passes, so the request is really sent and the resource manager has
    // to decide by its own administrator list.
    r = remove({"-e", "bin.b1"});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("did not remove the energy policy tags"), std::string::npos) << r.out << r.err;
    EXPECT_NE(log().find("refused: a user may remove only its own energy tags"), std::string::npos) << log();
    // The tag's single row is still there, so the refusal came before any deletion.
    EXPECT_EQ(rowsOf("b1"), 1);
    // Restores the first list, so that daemon is an ordinary user again for the commands below.
    write("cmd_config", config("root"));

    // The cases share one database and run in order: t2 goes by date, t1 by name, then both of
    // bin's tags. The number in the message counts tags and not rows: t1 has two rows but is
    // reported as 1.
    struct Case {
        const char* what;
        uid_t uid;
        std::vector<std::string> args;
        std::string out;
        // A null name in gone or stays means there is nothing to check on that side.
        const char* gone;
        const char* stays;
    } const cases[] = {
        {"an unknown tag", Daemon, {"-e", "nosuch"}, "qvrrmetag: There is no energy policy tag to remove.\n", nullptr,
         "t1"},
        {"not used since 2010", Daemon, {"-t", "01/01/10"}, "qvrrmetag: User daemon removed 1 energy policy tags.\n",
         "t2", "t1"},
        {"by name", Daemon, {"-e", "daemon.t1"}, "qvrrmetag: User daemon removed 1 energy policy tags.\n", "t1",
         "b1"},
        {"all of one's own", Bin, {"-a"}, "qvrrmetag: User bin removed 2 energy policy tags.\n", "nodef", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With -t 01/01/10 the limit is the start of 2010: t2, last used in 2001, is older and
        // goes, while t1, used in 2023, stays.
        r = remove(c.args, c.uid);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err << log();
        if (c.gone) {
            EXPECT_EQ(rowsOf(c.gone), 0);
        }
        if (c.stays) {
            EXPECT_GT(rowsOf(c.stays), 0);
        }
    }
    // Asked by bin, since any user may list another's tags. Both of daemon's are gone by now, so
    // the listing must be empty.
    r = query({"-u", "daemon"}, Bin);
    EXPECT_EQ(r.out, "qvrqetag: There is no energy policy tag status to report.\n");
}

// Checks the exact text and status of command lines that are answered locally. All of them run as
// daemon, whom the configuration does not call an administrator.
TEST_F(EtagCommands, CommandLinesThatEndBeforeAnyRequest) {
    const std::string qusage = "qvrqetag: Usage: qvrqetag [ -? | -H | -v | [ -u user ] [ -j job ] [ -e energy_tag ] ]\n";
    const std::string rusage = "qvrrmetag: Usage: qvrrmetag [ -? | -H | -v | -a | [ -u user ] [ -j job ] [ -t "
                               "MM/DD/[YY]YY ] [ -e energy_tag ] ]\n";
    const std::string root_line = "%s: Energy policy tags are not generated by root.\n";
    // Takes the text by value, so root_line can serve both programs. A text without "%s" would
    // make replace throw std::out_of_range.
    auto named = [](const char* program, std::string text) {
        text.replace(text.find("%s"), 2, program);
        return text;
    };
    const std::string qroot = named("qvrqetag", root_line), rroot = named("qvrrmetag", root_line);
    const std::string badjob = "qvrqetag: 2512-275 An error was detected while processing the list of job names.\n";
    const std::string badtag = "qvrqetag: Incorrect energy tag name is specified.\n";
    // Options are judged in the order given. For qvrrmetag, "-e x.t1 -u daemon" is refused at x
    // before -u is looked at, while qvrqetag has no ownership rule and reports the two users as a
    // mismatch.
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int rc;
        std::string out;
    } const cases[] = {
        {QV_QVRQETAG, {"-?"}, 0, qusage},
        {QV_QVRQETAG, {"-H"}, 0, qusage + "\n" + M::QueryHelp + "\n\n"},
        {QV_QVRQETAG, {"-u"}, 1, qusage},
        {QV_QVRQETAG, {"-e"}, 1, qusage},
        {QV_QVRQETAG, {"-x"}, 1, qusage},
        {QV_QVRQETAG, {"t1"}, 1, qusage},
        {QV_QVRQETAG, {"-u", "root"}, 1, qroot},
        {QV_QVRQETAG, {"-e", "root.t1"}, 1, qroot},
        {QV_QVRQETAG, {"-e", ".t1"}, 1, badtag},
        {QV_QVRQETAG, {"-e", "daemon."}, 1, badtag},
        {QV_QVRQETAG, {"-j"}, 1, badjob},
        {QV_QVRQETAG, {"-j", "etagrm."}, 1,
         "qvrqetag: 2512-232 The format of character string specified \"etagrm.\" is not valid for a Quarvel job or "
         "job step.\n" + badjob},
        {QV_QVRQETAG, {"-e", "bin.b1", "-u", "daemon"}, 1,
         "qvrqetag: The command failed because the specified user daemon must match the user in the energy tag "
         "bin.\n"},
        {QV_QVRRMETAG, {"-?"}, 0, rusage},
        {QV_QVRRMETAG, {"-H"}, 0, rusage + "\n" + M::RemoveHelp + "\n\n"},
        {QV_QVRRMETAG, {}, 1, rusage},
        {QV_QVRRMETAG, {"-a", "-u", "daemon"}, 1, rusage},
        {QV_QVRRMETAG, {"-e", "t1", "-a"}, 1, rusage},
        {QV_QVRRMETAG, {"-j"}, 1, rusage},
        {QV_QVRRMETAG, {"-t"}, 1, rusage},
        {QV_QVRRMETAG, {"-t", "2024-01-01"}, 1, rusage},
        {QV_QVRRMETAG, {"-t", "1/2/345"}, 1, rusage},
        {QV_QVRRMETAG, {"-t", "02/30/2024"}, 1,
         "qvrrmetag: 2512-125 Unable to convert \"date = 023020240000\" to a valid date/time format.\n" + rusage},
        {QV_QVRRMETAG, {"-t", "13/01/99"}, 1,
         "qvrrmetag: 2512-125 Unable to convert \"date = 130119990000\" to a valid date/time format.\n" + rusage},
        {QV_QVRRMETAG, {"-u", "root"}, 1, rroot},
        {QV_QVRRMETAG, {"-e", "x.t1", "-u", "daemon"}, 1,
         "qvrrmetag: The command failed because only administrator or x can remove energy policy tags for x.\n"},
        {QV_QVRRMETAG, {"-e", ".t1"}, 1, "qvrrmetag: Incorrect energy tag name is specified.\n"},
    };
    // Bad dates fail in two ways. 2024-01-01 has the wrong form and gets the usage alone;
    // 02/30/2024 has the right form but names no real day, so the conversion message with
    // 023020240000 comes before the usage. The two-digit year in 13/01/99 is read as 1999.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + words(c.args));
        const cfgtest::Result r = run(c.program, c.args, Daemon);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    // The version text itself is not fixed here, only that it begins with the program's own file
    // name and a space.
    for (const char* program : {QV_QVRQETAG, QV_QVRRMETAG}) {
        const cfgtest::Result r = run(program, {"-v"}, Daemon);
        EXPECT_EQ(r.rc, 0);
        const std::string name = std::filesystem::path(program).filename().string();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.out.rfind(name + " ", 0), 0u) << r.out;
    }
    // Nothing was removed.
    for (const Row& row : Rows) EXPECT_GT(rowsOf(row.name), 0) << row.name;
}

}  // namespace
