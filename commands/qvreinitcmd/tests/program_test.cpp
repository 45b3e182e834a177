// qvreinitcmd as a program against a real configuration database (SQLite):
// the load of the nodes' coefficient files, the compare with a file, the
// checks for stored tags and coefficients, the removal, the fit of a
// measurement file, and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "configurator/tests/ProgramRun.h"
#include "testing/TestDataSource.h"

namespace {

namespace fs = std::filesystem;

// Rows that the program must ignore are stored under kCluster + 1.
constexpr int kCluster = 3;
// Compared as the whole of standard output, both for "-?" (exit 0) and for a wrong command line
// (exit 1).
const std::string Usage =
    "qvreinitcmd: Usage: qvreinitcmd -? | -H | -v | -r | [-e] [-t] [-f] [-n] [-c] [-p benchmark] [-a fname] [-m "
    "fname] [-l dir] [-e ETAG|COEFFS]\n";
const std::string Expired =
    "Expired energy coefficients have been detected,\nremove them before the energy initialization.\n";

// The order of the fields matters: the tests and stored() fill a Row by position, frequency first
// and then the six coefficients.
struct Row {
    int freq;
    double a, b, c, d, e, f;
};

// Gives each test its own directory, database and configuration files. The program runs as a
// separate process that finds them through env, while conn is the test's own connection, used to
// put rows in beforehand and to look at what the program left.
class Reinit : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qvreinit-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        db = TestDataSource::sqlite();
        ASSERT_TRUE(db.ok()) << db.why;
        conn = std::make_unique<DBConnection>();
        // Both 0 and 1 are accepted as a successful connect.
        const int rc = conn->connect(db.dsn.c_str(), nullptr, nullptr, nullptr);
        ASSERT_TRUE(rc == 0 || rc == 1) << conn->lastError().c_str();
        // The tables must exist before the cluster row below can be inserted.
        ASSERT_EQ(DBSchema::install(*conn), 0) << conn->lastError().c_str();
        TxObject tx(conn.get());
        TQV_Cluster c;
        c.setBitMap(TQV_Cluster::COL_CLUSTER_ID | TQV_Cluster::COL_CLUSTER_NAME);
        c.clusterID = kCluster;
        c.cluster_name = "qv_cluster";
        ASSERT_EQ(tx.insert(c), 0) << tx.lastError().c_str();
        write("hosts", "127.0.0.1 node1\n127.0.0.2 node2\n127.0.0.3 node3\n");
        write("cfgloc", "dsn = " + db.dsn + "\n", 0600);
        // node2 is a machine of the cluster that runs no startd, so "-n" has one machine to leave
        // out.
        write("Quarv_admin",
              "qv_cluster: type = cluster\nnode1: type = machine\nnode2: type = machine\n"
              "         startd_runs_here = false\nnode3: type = machine\n");
        write("Quarv_config", "ADMIN_FILE = " + dir + "/Quarv_admin\nQUARV_ADMIN = root\nRESOURCE_MGR_LIST = node1\n");
        master(true);
        // QV_SYSROOT moves the system files the program reads under the test directory, so a test
        // decides what the node reports. LANG=C fixes the language of the messages, which are
        // compared word for word.
        env = {"QV_MASTER_CFG=" + dir + "/Quarv.cfg", "QV_CFGLOC=" + dir + "/cfgloc", "QV_SYSROOT=" + dir + "/sys",
               "QV_HOSTS_FILE=" + dir + "/hosts",     "QV_NODE_NAME=node1",           "LANG=C"};
    }
    void TearDown() override {
        // Ends the connection while db, the data source it uses, still exists.
        conn.reset();
        // Setting the variable to any value, even an empty one, keeps the directory for a look
        // after a failure.
        if (std::getenv("QV_KEEP_TEST_DIR") == nullptr) fs::remove_all(dir);
    }

    // Rewrites the whole master file. Without the QuarvDB line the program finds no database
    // configured, which WithoutADatabase relies on.
    void master(bool with_db) {
        write("Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + dir + "/Quarv_config\n" +
                               (with_db ? "QuarvDB = " + db.dsn + "\n" : std::string()));
    }
    // A name that starts with a slash is used as it is, and any other is placed under dir. An
    // existing file is replaced, so a loop may reuse one name for its cases.
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        const std::string path = name[0] == '/' ? name : dir + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        // Sets the mode outright, because the mode of a newly created file depends on the umask.
        chmod(path.c_str(), mode);
    }
    // Builds the argument list with the program first. The extra variables are appended to a copy
    // of env, so they last for one run.
    cfgtest::Result run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> words{QV_QVREINITCMD};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> e = env;
        e.insert(e.end(), extra.begin(), extra.end());
        return cfgtest::runAs(0, words, e, dir, "");
    }

    // An ASSERT in a helper like this one returns from the helper only: the failure is recorded,
    // but the calling test goes on.
    void insertCoeff(const Row& r, int cluster = kCluster) {
        TxObject tx(conn.get());
        TQVR_EnergyCoEfficients c;
        // Eight bits for the eight fields set below: the frequency, the cluster and the six
        // coefficients.
        c.setBitMap(0xff);
        c.frequency = r.freq;
        c.clusterID = cluster;
        c.coeff_a = r.a;
        c.coeff_b = r.b;
        c.coeff_c = r.c;
        c.coeff_d = r.d;
        c.coeff_e = r.e;
        c.coeff_f = r.f;
        ASSERT_EQ(tx.insert(c), 0) << tx.lastError().c_str();
    }
    // Tags differ in their cluster alone, since the check for stored tags is tested on nothing
    // else.
    void insertTag(int cluster) {
        TxObject tx(conn.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
        t.energy_tag_name = "t1";
        t.userid = 1000;
        t.frequency = 2000000;
        t.clusterID = cluster;
        t.job_step_id = "node1.1.0";
        t.user_name = "alice";
        t.last_used_time = 100;
        ASSERT_EQ(tx.insert(t), 0) << tx.lastError().c_str();
    }
    // The cluster's coefficient rows in frequency order.
    std::vector<Row> stored(int cluster = kCluster) {
        std::vector<Row> out;
        TxObject tx(conn.get());
        TQVR_EnergyCoEfficients c;
        c.setBitMap(0xff);
        DBCondition cond;
        // false asks for ascending order, which lets the tests expect the lowest frequency in
        // rows[0].
        cond.equals("clusterID", cluster).orderBy("frequency", false);
        EXPECT_EQ(tx.query(c, cond), 0) << tx.lastError().c_str();
        while (tx.fetch(c) == 0)
            out.push_back({c.frequency, c.coeff_a, c.coeff_b, c.coeff_c, c.coeff_d, c.coeff_e, c.coeff_f});
        return out;
    }
    // Runs SQL directly, for triggers and for clearing a table. The change is in the database
    // itself, so the program's own process meets it too.
    void exec(const char* sql) {
        TxObject tx(conn.get());
        DBStatement st(sql);
        ASSERT_EQ(tx.execStmt(st), 0) << tx.lastError().c_str();
    }
    // Makes a new numbered directory on each call, so that files of an earlier case cannot join
    // the average of a later one. dir is absolute, so write() takes these paths unchanged.
    std::string coeffDir(const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string d = dir + "/coeffs" + std::to_string(++dirs);
        fs::create_directory(d);
        for (const auto& [name, text] : files) write(d + "/" + name, text);
        return d;
    }

    std::string dir;
    TestDataSource db;
    std::unique_ptr<DBConnection> conn;
    std::vector<std::string> env;
    int dirs = 0;
};

// Differs from NodeB in the first coefficient only, 2 against 4, so the average must be 3 there
// and equal to both nodes elsewhere. The second row is zero on both.
const char* const NodeA =
    "# measured at st\n"
    "1200000:2.0,1.0,0.5,1.5,0.25,0.125\n"
    "2000000:0,0,0,0,0,0\n";
const char* const NodeB =
    "1200000:4.0,1.0,0.5,1.5,0.25,0.125\n"
    "2000000: 0 , 0, 0, 0, 0, 0\n";

}  // namespace

TEST_F(Reinit, LoadAveragesTheNodesAndTheChecksSeeIt) {
    // With nothing stored yet, the check must succeed and stay silent.
    cfgtest::Result r = run({"-e", "COEFFS"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");

    // The file name carries the threading mode and the node, as in coeff.st.node1. README does not
    // have this form; it brings a warning but does not fail the load.
    const std::string d = coeffDir({{"coeff.st.node1", NodeA}, {"coeff.st.node3", NodeB}, {"README", "x"}});
    r = run({"-l", d});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("WARN: README is not an energy coefficients file.\n"), std::string::npos) << r.out;
    // The printed 0.12 is 0.125 cut to two decimals: the value is an exact tie and goes to the
    // even digit. The database keeps the full 0.125, as checked below.
    EXPECT_NE(r.out.find("1200000:3.00,1.00,0.50,1.50,0.25,0.12\n2000000:0.00,0.00,0.00,0.00,0.00,0.00\n"),
              std::string::npos)
        << r.out;
    const std::vector<Row> rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].freq, 1200000);
    EXPECT_DOUBLE_EQ(rows[0].a, 3.0);
    EXPECT_DOUBLE_EQ(rows[0].f, 0.125);
    EXPECT_EQ(rows[1].freq, 2000000);

    // The check skips the all-zero row but sees the other; the removal clears both.
    r = run({"-e", "COEFFS"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, Expired);
    r = run({"-r"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // The all-zero row must be gone as well, although the check for stored coefficients does not
    // count it.
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(run({"-e", "COEFFS"}).rc, 0);
}

TEST_F(Reinit, CompareWithTheDatabase) {
    insertCoeff({1200000, 3.0, 1.0, 0.5, 1.5, 0.25, 0.125});
    insertCoeff({2000000, 0, 0, 0, 0, 0, 0});
    // Has the same frequency as the first row, so a query that forgot the cluster would pick up
    // its values of 9.
    insertCoeff({1200000, 9, 9, 9, 9, 9, 9}, kCluster + 1);  // another cluster's
    struct Case {
        const char* what;
        std::string file;
        int rc;
    };
    // The file's 0.13 and the stored 0.125 are 0.005 apart and must still match, while 3.10
    // against 3.00 must not: the comparison has to allow for rounding to two decimals.
    const Case cases[] = {
        // The file form carries two decimals; the zero row is not stored.
        {"equal, as printed", "1200000:3.00,1.00,0.50,1.50,0.25,0.13\n", 0},
        {"another value", "1200000:3.10,1.00,0.50,1.50,0.25,0.13\n", 1},
        {"another frequency", "1300000:3.00,1.00,0.50,1.50,0.25,0.13\n", 1},
        {"an extra frequency", "1200000:3.00,1.00,0.50,1.50,0.25,0.13\n1400000:1,1,1,1,1,1\n", 1},
        {"a malformed line", "1200000:3.00,1.00,0.50\n", 1},
        {"an empty file", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("cmp", c.file);
        const cfgtest::Result r = run({"-m", dir + "/cmp"});
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    }
    // A missing file ends with 1, the same status as a difference.
    EXPECT_EQ(run({"-m", dir + "/missing"}).rc, 1);
}

TEST_F(Reinit, StoredTagsAreReportedForTheClusterOnly) {
    cfgtest::Result r = run({"-e", "ETAG"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // A tag of another cluster must leave the result at 0; the tag added next for this cluster
    // turns it to 1.
    insertTag(kCluster + 1);
    EXPECT_EQ(run({"-e", "ETAG"}).rc, 0);
    insertTag(kCluster);
    r = run({"-e", "ETAG"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Expired energy tags have been detected,\nremove them before the energy initialization.\n");
}

TEST_F(Reinit, AFailedInsertLeavesNoRow) {
    // Makes SQLite refuse the row for 3000000 while the other two frequencies are acceptable.
    exec(
        "CREATE TRIGGER third BEFORE INSERT ON TQVR_EnergyCoEfficients WHEN NEW.frequency = 3000000 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string d =
        coeffDir({{"coeff.st.node1", "1000000:1,1,1,1,1,1\n2000000:2,2,2,2,2,2\n3000000:3,3,3,3,3,3\n"}});
    const cfgtest::Result r = run({"-l", d});
    EXPECT_EQ(r.rc, 1) << r.out;
    // Rows that went in before the refused one must not remain, so the load has to store all of
    // the frequencies or none.
    EXPECT_TRUE(stored().empty());
}

TEST_F(Reinit, LoadRefusals) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        int rc;
        std::string out;     // a part of standard output
        std::string absent;  // not in standard output
    };
    // A directory without coefficient files is no error and gives 0. In the last case the average
    // is taken over the readable node alone, so a is 2.00, and the unreadable one is not named
    // because the run succeeds.
    const Case cases[] = {
        {"mixed threading modes",
         {{"coeff.st.node1", NodeA}, {"coeff.ht.node3", NodeB}},
         1,
         "ERROR: The threading mode is not same in the cluster! Please check.\n",
         "1200000:"},
        {"no coefficient files", {{"other", "x"}}, 0, "WARN: other is not an energy coefficients file.\n", "1200000:"},
        {"other frequencies on one node",
         {{"coeff.st.node1", NodeA}, {"coeff.st.node3", "1100000:1,1,1,1,1,1\n"}},
         1,
         "Please check the following nodes:\nnode3\n",
         "1200000:"},
        {"an unreadable node file is listed only when the run fails",
         {{"coeff.st.node3", "garbage\n"}},
         1,
         "Please check the following nodes:\nnode3\n",
         "1200000:"},
        {"an unreadable node beside a good one",
         {{"coeff.st.node1", NodeA}, {"coeff.st.node3", "garbage\n"}},
         0,
         "1200000:2.00,",
         "Please check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that loads leaves rows behind, and these would upset the check for an empty table
        // in a failing case after it.
        exec("DELETE FROM TQVR_EnergyCoEfficients");
        const cfgtest::Result r = run({"-l", coeffDir(c.files)});
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // An absent "1200000:" shows that no average was printed, so the run stopped before that
        // step.
        EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        // Successful cases are left out because they differ: one stores rows, the other has
        // nothing to store.
        if (c.rc != 0) {
            EXPECT_TRUE(stored().empty());
        }
    }
    const cfgtest::Result r = run({"-l", dir + "/nope"});
    EXPECT_EQ(r.rc, 1);
    // The message is compared whole, so a change to its wording in the program has to be made here
    // too.
    EXPECT_EQ(r.out, "Error: bad coefficinets directory name " + dir + "/nope.\n");
}

TEST_F(Reinit, WithoutADatabase) {
    // The cfgloc file still holds the dsn, so this also shows that the dsn there does not stand in
    // for the QuarvDB line.
    master(false);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-r"}, {"-e", "COEFFS"}, {"-e", "ETAG"}}) {
        const cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, 1) << args[0];
        EXPECT_EQ(r.out, "DB is not configured for Quarvl.\n") << args[0];
    }
}

TEST_F(Reinit, ActionsRunInTheirOrderAndTheLastWordCounts) {
    insertCoeff({1200000, 3.0, 1.0, 0.5, 1.5, 0.25, 0.125});
    // "-m" finds a difference (1), then "-e ETAG" finds no tag (0); written either way round.
    write("cmp", "1200000:1,1,1,1,1,1\n");
    // The exit status is that of the action that ran last, not the worst one: the 1 from the
    // comparison is replaced by the 0 from the tag check.
    EXPECT_EQ(run({"-e", "ETAG", "-m", dir + "/cmp"}).rc, 0);
    EXPECT_EQ(run({"-m", dir + "/cmp", "-e", "ETAG"}).rc, 0);
    // "-e COEFFS" (1) runs before "-r", which succeeds (0).
    cfgtest::Result r = run({"-r", "-e", "COEFFS"});
    EXPECT_EQ(r.rc, 0) << r.out;
    // The text shows that the check ran while the row was still there, although "-r" stands first
    // on the command line.
    EXPECT_EQ(r.out, Expired);
    EXPECT_TRUE(stored().empty());
    // "-n" lists the machines that run a startd, before anything else.
    r = run({"-e", "COEFFS", "-n"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // The removal above emptied the table, so the COEFFS check adds no text to the list. node2 is
    // missing because its startd_runs_here is false.
    EXPECT_EQ(r.out, "node1\nnode3\n");
}

TEST_F(Reinit, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    };
    // The words after "-e" are case-sensitive, and a valid first "-e" does not excuse a wrong
    // second one. An option without its value and a bare word are refused in the same way.
    const Case cases[] = {
        {{"-?"}, 0, Usage}, {{"-e", "TAGS"}, 1, Usage}, {{"-e"}, 1, Usage},
        {{"-l"}, 1, Usage}, {{"-m"}, 1, Usage},         {{"-a"}, 1, Usage},
        {{"-p"}, 1, Usage}, {{"-x"}, 1, Usage},         {{"-e", "etag"}, 1, Usage},
        {{"extra"}, 1, Usage},
        {{"-e", "ETAG", "-e", "COEFFX"}, 1, Usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const cfgtest::Result r = run(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
    }
    const cfgtest::Result r = run({"-H"});
    EXPECT_EQ(r.rc, 0);
    // The extended help has its own synopsis, separate from Usage, so a new option has to be
    // entered in both texts.
    EXPECT_EQ(r.out,
              "qvreinitcmd: Usage: qvreinitcmd -? | -H | -v | [-t] [-f] [-n] [-c] [-p benchmark] [-a fname] [-m fname] "
              "[-l dir]\n\n"
              "                Options:\n\n"
              "                -?  Provides a short usage message.\n\n"
              "                -H  Provides extended help information.\n\n"
              "                -v  Outputs the name of the command, release number, service level,\n"
              "                service level date, and operating system used to build the command.\n\n"
              "                -e  ETAG|COEFFS \n"
              "                    ETAG: check if any energy tag expired.\n"
              "                    COEFFS: check if any energy coefficients expired.\n\n"
              "                -t  check if turbo mode is disabled.\n\n"
              "                -f  get the nominal frequency of the node.\n\n"
              "                -n  get the compute nodes name list of the cluster.\n\n"
              "                -c  calculate gips and gbs according to the environment variables value.\n\n"
              "                -p  benchmark \n"
              "                    benchmark binary.\n\n"
              "                -a  data_file \n"
              "                    read data from the data_file, do multiple linear regression to \n"
              "                    generate the energy coefficients of the frequency.\n\n"
              "                -m  coeff_file \n"
              "                    compare the coefficients value in file coeff_file with the value \n"
              "                    which saved in the database.\n\n"
              "                -l  dir_name \n"
              "                    load the coefficients into the database.\n\n"
              "                -r  remove the coefficients from the database.\n\n"
              "                \n");
}

TEST_F(Reinit, RowsOfZeroCoefficientsAreNotStoredCoefficients) {
    insertCoeff({1000000, 0, 0, 0, 0, 0, 0});
    // 0.0000005 is so small that it must count as zero. A plain comparison with 0 would report
    // this row and end with 1.
    insertCoeff({2000000, 0, 0.0000005, 0, 0, 0, 0});
    const cfgtest::Result r = run({"-e", "COEFFS"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Reinit, NodeMeasurements) {
    // The first sys is the root named by QV_SYSROOT, the second is the start of the usual /sys
    // path below it.
    fs::create_directories(dir + "/sys/sys/devices/system/cpu/cpu0/cpufreq");
    write("sys/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    cfgtest::Result r = run({"-f"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "3500000\n");
    // The base frequency wins as soon as its file exists. The maximum read above is the fallback,
    // and with neither file the run fails without output.
    write("sys/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "2600000\n");
    EXPECT_EQ(run({"-f"}).out, "2600000\n");
    fs::remove_all(dir + "/sys");
    r = run({"-f"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");

    // ELAPSE_TIME is in microseconds: 3.0e9 instructions in 1000000 us, or one second, are 3 gips,
    // and 2E9 bytes are 2 gbs.
    r = run({"-c"}, {"INSTRUCTIONS_RETIRED=3.0e9", "MEMBYTES=2E9", "ELAPSE_TIME=1000000"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "gips = 3.000000, gbs = 2.000000\n");
    // An elapsed time of 0 counts as one second.
    r = run({"-c"}, {"INSTRUCTIONS_RETIRED=5e9", "MEMBYTES=1000000000", "ELAPSE_TIME=0"});
    EXPECT_EQ(r.out, "gips = 5.000000, gbs = 1.000000\n");
}

TEST_F(Reinit, BenchmarkMeasurement) {
    const std::string counters = dir + "/counters";
    // Both variables name one file, which therefore holds the energy reading and the hardware
    // counters together.
    const std::vector<std::string> extra = {"QUARV_ENERGY_INPUT_FILE=" + counters, "QVREINIT_COUNTER_FILE=" + counters};
    write("counters", "energy_uj 10000000\nhw_cycles 1000\nhw_instructions 2000\nhw_membytes_xferred 64\n");
    cfgtest::Result r = run({"-p", QV_BENCH_STUB}, extra);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // The report shows increases, not readings: cycles start at 1000 and must end at 4000 to give
    // 3000. Comparing with position 0 checks how the output begins and leaves out the time, which
    // changes from run to run.
    EXPECT_EQ(
        r.out.find("          CYCLES : 3000\n    INSTRUCTIONS : 7000\n        MEMBYTES : 576\nEnergy(J): 5 Time(us): "),
        0u)
        << r.out;
    // A benchmark that cannot be executed: the short child's (unchanged) counters.
    r = run({"-p", dir + "/no-such-benchmark"}, extra);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // The file still holds the non-zero readings of the previous run, so the zeros come from the
    // subtraction. The exit status is 0 even though the benchmark did not start.
    EXPECT_EQ(r.out.find("          CYCLES : 0\n    INSTRUCTIONS : 0\n        MEMBYTES : 0\nEnergy(J): 0 Time(us): "),
              0u)
        << r.out;
    // Without an energy counter the measurement fails.
    r = run({"-p", QV_BENCH_STUB}, {"QUARV_ENERGY_INPUT_FILE=" + dir + "/none"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
}

TEST_F(Reinit, FitThroughTheProgram) {
    // Power = 2*P0 + 64*TPI + 1 and CPI_FN = 0.5*CPI_F0 + 32*TPI + 0.25 at seven points.
    const double X1[7] = {128, 64, 256, 128, 512, 64, 32}, X2[7] = {64, 64, 128, 256, 64, 16, 96};
    const double P0[7] = {100, 110, 90, 130, 120, 105, 95}, C0[7] = {1, 1.5, 0.8, 2, 1.2, 0.9, 1.1};
    std::string rows[7];
    // Point 0 as an example: TPI = 64 / 128 / 64 = 0.0078125, so the power is 200 + 0.5 + 1 =
    // 201.5 and CPI_FN is 0.5 + 0.25 + 0.25 = 1.
    for (int i = 0; i < 7; ++i) {
        const double tpi = X2[i] / X1[i] / 64;
        char y1[64], cn[64];
        // The computed values need all 17 digits. The inputs have at most one decimal, so the six
        // decimals of to_string are enough for them.
        std::snprintf(y1, sizeof y1, "%.17g", 2 * P0[i] + 64 * tpi + 1);
        std::snprintf(cn, sizeof cn, "%.17g", 0.5 * C0[i] + 32 * tpi + 0.25);
        // Each pass adds one column to all seven lines, with a space before every value but the
        // first.
        auto add = [&](int line, const std::string& v) { rows[line] += (i ? " " : "") + v; };
        add(0, y1);
        add(1, y1);
        add(2, std::to_string(X1[i]));
        add(3, std::to_string(X2[i]));
        add(4, std::to_string(C0[i]));
        add(5, cn);
        add(6, std::to_string(P0[i]));
    }
    std::string text;
    for (const std::string& l : rows) text += l + "\n";
    write("data", text);
    cfgtest::Result r = run({"-a", dir + "/data"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // The three power coefficients come first (P0, TPI, constant), then the three for time in the
    // same order.
    EXPECT_EQ(r.out, "2.000000,64.000000,1.000000,0.500000,32.000000,0.250000\n");
    // An eighth line makes handle_optionA return -3, which the program turns into exit status 1
    // with nothing printed.
    write("data", text + "1 2 3 4 5 6 7\n");
    r = run({"-a", dir + "/data"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
}

TEST_F(Reinit, TurboCheckIsReplacedByTheTagCheck) {
    // Whatever this processor reports, the tag check that runs after it decides.
    const cfgtest::Result r = run({"-t", "-e", "ETAG"});
    // The output is not compared, because "-t" prints a line of its own on a processor with turbo
    // enabled.
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
}
