// The energy commands against the real cluster (tests/e2e/EnergyRoad.h):
// qvreinitcmd loads and removes the coefficients the schedd reads at its
// reconfiguration, and qvrrmetag removes the owner's tag through the
// resource manager while another user, no administrator, is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/EnergyRoad.h"

using namespace energyroad;

namespace {

const std::string Expired =
    "Expired energy coefficients have been detected,\nremove them before the energy initialization.\n";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct CoeffRow {
    int frequency;
    double a, f;
};

std::vector<CoeffRow> storedCoefficients(const Db& db) {
    std::vector<CoeffRow> out;
    auto c = db.open();
    TxObject tx(c.get());
    TQVR_EnergyCoEfficients co;
    co.setBitMap(0xff);
    DBCondition cond;
    cond.equals("clusterID", kCluster);
    if (tx.query(co, cond) != 0) return out;
    while (tx.fetch(co) == 0) out.push_back({co.frequency, co.coeff_a, co.coeff_f});
    std::sort(out.begin(), out.end(), [](const CoeffRow& x, const CoeffRow& y) { return x.frequency < y.frequency; });
    return out;
}

void insertTag(const Db& db, const std::string& name, const TestUser& u, int frequency, double saving) {
    auto c = db.open();
    TxObject tx(c.get());
    TQVR_EnergyPolicyTag t;
    t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
    t.energy_tag_name = name.c_str();
    t.userid = static_cast<int>(u.uid);
    t.user_name = u.name.c_str();
    t.frequency = frequency;
    t.clusterID = kCluster;
    t.job_step_id = "node1.9.0";
    t.last_used_time = 1700000000;
    t.power = 100;
    t.energy_saving_pct = saving;
    t.exec_time = 600;
    t.perf_degrad_pct = -saving;
    ASSERT_EQ(tx.insert(t), 0) << tx.lastError().c_str();
    ASSERT_EQ(tx.commit(), 0);
}

// The command's standard output without the configuration reader's
// warnings about the files' keys it does not know (they name the file).
std::string said(const E2eCluster& c, const E2eCluster::CommandRun& r) {
    std::string out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(c.root() + "/etc/", 0) != 0) out += line + "\n";
    return out;
}

// One row of the listing: the default mark, the frequency, the power (100
// W), the saving, the time (600 s) and the degradation in percent.
std::string row(char mark, int frequency, double saving, double degradation) {
    char line[160];
    std::snprintf(line, sizeof line, "%c %14d %12.2f %11.2f %10d %11.2f\n", mark, frequency, 100.0, saving, 600,
                  degradation);
    return line;
}

// SIGHUP to node1's schedd, then a bounded wait for one more line of the
// energy function's state in its log.
bool reconfigureSchedd(Road& road, const char* state) {
    const std::string line = std::string("The energy function is ") + state + "\n";
    const std::string log = road.log(kNode1, "ScheddLog");
    const size_t before = count(E2eCluster::read(log), line);
    const std::vector<pid_t> schedds = road.c.nodeStarted(kNode1, "Quarv_schedd");
    if (schedds.empty() || kill(schedds.back(), SIGHUP) != 0) return false;
    return waitUntil([&] { return count(E2eCluster::read(log), line) > before; }, 120);
}

}  // namespace

// Two nodes' coefficient files (a = 2.0 and 4.0 at one frequency) loaded by
// qvreinitcmd, run as root on node1, become the cluster's average rows; the
// schedd, off before, reads them at its reconfiguration and turns its
// energy functions on. The check then finds them (1 and its two lines), the
// removal clears them (the check 0) and the schedd's next reconfiguration
// turns energy off again.
TEST(EnergyCommands, CoefficientsLoadedFromTheNodesFilesSwitchTheScheddsEnergyOnAndTheirRemovalOff) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters: needs root";
    Road road(189);
    if (!road.db.src.ok()) GTEST_SKIP() << road.db.src.why;
    E2eCluster& c = road.c;
    ASSERT_TRUE(road.start(false)) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    const std::string scheddLog = road.log(kNode1, "ScheddLog");
    ASSERT_TRUE(E2eCluster::waitFor(scheddLog, "The energy function is disabled\n")) << road.scheddLog();
    EXPECT_TRUE(has(road.scheddLog(), "No coefficients records are stored in DB.\n")) << road.scheddLog();

    E2eCluster::CommandRun r = c.runInNode(kNode1, {QV_QVREINITCMD_BIN, "-e", "COEFFS"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    const std::string dir = c.root() + "/coeffs";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/coeff.st.node1") << "# measured on node1\n2400000:2.0,1.0,0.5,1.5,0.25,0.125\n"
                                           << "2000000:0,0,0,0,0,0\n";
    std::ofstream(dir + "/coeff.st.node2") << "2400000:4.0,1.0,0.5,1.5,0.25,0.375\n2000000:0,0,0,0,0,0\n";
    r = c.runInNode(kNode1, {QV_QVREINITCMD_BIN, "-l", dir});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "2400000:3.00,1.00,0.50,1.50,0.25,0.25\n2000000:0.00,0.00,0.00,0.00,0.00,0.00\n"))
        << r.out;
    const std::vector<CoeffRow> rows = storedCoefficients(road.db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].frequency, 2000000);
    EXPECT_EQ(rows[1].frequency, 2400000);
    EXPECT_DOUBLE_EQ(rows[1].a, 3.0);
    EXPECT_DOUBLE_EQ(rows[1].f, 0.25);

    ASSERT_TRUE(reconfigureSchedd(road, "enabled")) << road.scheddLog();
    EXPECT_TRUE(has(road.scheddLog(), "The default frequency = 2000000, the nominal frequency = 2400000.\n"))
        << road.scheddLog();

    r = c.runInNode(kNode1, {QV_QVREINITCMD_BIN, "-e", "COEFFS"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(said(c, r), Expired);
    r = c.runInNode(kNode1, {QV_QVREINITCMD_BIN, "-r"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(storedCoefficients(road.db).empty());
    r = c.runInNode(kNode1, {QV_QVREINITCMD_BIN, "-e", "COEFFS"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(said(c, r), "");

    EXPECT_TRUE(reconfigureSchedd(road, "disabled")) << road.scheddLog();
}

// alice's tag t1 (two rows) and bob's b1 in the database: qvrqetag run as
// alice lists t1 with its default row marked; bob, no administrator, asking
// qvrrmetag to remove alice's t1 is refused and nothing goes; alice removing
// it herself gets the count, its rows are gone, and bob's tag stays.
TEST(EnergyCommands, TheOwnerRemovesHerTagAndAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters and the commands as users of their own: needs root";
    Road road(192);
    if (!road.db.src.ok()) GTEST_SKIP() << road.db.src.why;
    E2eCluster& c = road.c;
    TestUser alice, bob;
    ASSERT_TRUE(alice.made && bob.made);
    ASSERT_TRUE(road.start()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    insertTag(road.db, "t1", alice, kDefault, 0);
    insertTag(road.db, "t1", alice, kLow, -0.15);
    insertTag(road.db, "b1", bob, kDefault, 0);

    E2eCluster::CommandRun q = c.runInNode(kNode1, {QV_QVRQETAG_BIN}, alice.uid, alice.gid, {"TZ=UTC"});
    EXPECT_EQ(q.code, 0) << q.out << q.err;
    EXPECT_TRUE(has(q.out, "Energy Tag: " + alice.name + ".t1\n")) << q.out;
    EXPECT_TRUE(has(q.out, row('*', kDefault, 0, 0)) || has(q.out, row('*', kDefault, 0, -0.0))) << q.out;
    EXPECT_TRUE(has(q.out, row(' ', kLow, -15, 15))) << q.out;

    const std::string refused = "qvrrmetag: The command failed because only administrator or " + alice.name +
                                " can remove energy policy tags for " + alice.name + ".\n";
    E2eCluster::CommandRun r =
        c.runInNode(kNode1, {QV_QVRRMETAG_BIN, "-u", alice.name, "-e", "t1"}, bob.uid, bob.gid, {"TZ=UTC"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(said(c, r), refused) << r.err;
    EXPECT_EQ(road.db.tagRows("t1", alice.uid).size(), 2u);

    r = c.runInNode(kNode1, {QV_QVRRMETAG_BIN, "-e", "t1"}, alice.uid, alice.gid, {"TZ=UTC"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(said(c, r), "qvrrmetag: User " + alice.name + " removed 1 energy policy tags.\n") << r.err;
    EXPECT_TRUE(road.db.tagRows("t1", alice.uid).empty());
    EXPECT_EQ(road.db.tagRows("b1", bob.uid).size(), 1u);

    // Nothing of hers is left to remove or list.
    r = c.runInNode(kNode1, {QV_QVRRMETAG_BIN, "-e", "t1"}, alice.uid, alice.gid, {"TZ=UTC"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(said(c, r), "qvrrmetag: There is no energy policy tag to remove.\n") << r.err;
    q = c.runInNode(kNode1, {QV_QVRQETAG_BIN, "-u", alice.name}, alice.uid, alice.gid, {"TZ=UTC"});
    EXPECT_TRUE(has(q.out, "There is no energy policy tag status to report.")) << q.out << q.err;
}
