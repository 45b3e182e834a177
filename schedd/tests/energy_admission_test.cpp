// Energy admission at arrival: the fixed-frequency checks, the energy
// switch per step, the tag a step names in the database, the frequency
// selections with their policies, the selection program, and the wall
// clock adjustment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "EnergyFixtures.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "energy/QvEnergyTag.h"
#include "schedd/EnergyPerfThreshold.h"
#include "schedd/ScheddSpool.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

using namespace energytest;
namespace fs = std::filesystem;

namespace {

// The daemon's local cluster id and the rows written by tag() share this value; if they differed,
// the daemon would not find the test's tags.
constexpr int kCluster = 2;
// The peer version that admit() passes by default. It lies above 233, the version at which the
// fixed-frequency case below is let through unchecked.
constexpr int kVersion = 238;

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Both values are fractions relative to the default frequency, and negative is better: a saving of
// -0.2 means 20 % less energy, a degradation of 0.3 means 30 % more run time.
struct Row {
    int freq;
    double saving, degradation;
};

class Admission : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
    // The keywords are registered before configure() reads files that may use them, and the daemon
    // gets its data source before any test asks it to read a tag.
    void SetUp() override {
        src = TestDataSource::sqlite();
        if (!src.ok()) GTEST_SKIP() << src.why;
        conn = std::make_unique<DBConnection>();
        const int rc = conn->connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
        ASSERT_TRUE(rc == 0 || rc == 1);
        ASSERT_EQ(DBSchema::install(*conn), 0);
        QvConfigReader::install();
        RkDaemon::addEnergyKeywords();
        configure("");
        d.src = &src;
        d.localClusterId(kCluster);
        // 1600 < 2000 (default) < 2400 < 2800 (nominal).
        d.coeffs({{1600, 1, 1, 1, 1, 1, 1}, {2000, 0, 0, 0, 0, 0, 0}, {2400, 1, 1, 1, 1, 1, 1}, {2800, 1, 1, 1, 1, 1, 1}},
                 2000);
        spool = files.path("spool");
        fs::create_directories(spool);
        d.spool().spoolDirectory(string(spool.c_str()));
    }
    void TearDown() override { QvConfigReader::reset(); }
    // Rewrites both files and reads them again, so a test can change settings midway; keys from an
    // earlier call do not carry over. Of the two classes, fixed may set a frequency and default
    // may not.
    void configure(const std::string& keys) {
        files.config("ADMIN_FILE = " + files.path("Quarv_admin") + "\n" + keys);
        files.admin("default: type = class\nfixed: type = class\n allow_set_frequency = true\n");
        ASSERT_EQ(cfg.read(), 1);
    }
    // Stores one database row per frequency. Power and time are derived so that estimates can be
    // predicted: 1600 with degradation 0.3 gives power 160 and time 1300. The old default for last
    // makes a later touch visible.
    void tag(const std::string& name, int uid, const std::vector<Row>& rows, int64_t last = 100) {
        TxObject tx(conn.get());
        for (const Row& r : rows) {
            TQVR_EnergyPolicyTag t;
            t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
            t.energy_tag_name = name.c_str();
            t.userid = uid;
            t.frequency = r.freq;
            t.clusterID = kCluster;
            t.job_step_id = "h.1.0";
            t.user_name = "nobody";
            t.last_used_time = last;
            t.power = r.freq / 10.0;
            t.energy_saving_pct = r.saving;
            t.exec_time = static_cast<int>(1000 * (1 + r.degradation));
            t.perf_degrad_pct = r.degradation;
            ASSERT_EQ(tx.insert(t), 0) << tx.lastError().c_str();
        }
    }
    // Returns the time of the last row fetched, or -1 when the tag has no rows. The user is not
    // part of the condition, so a name should be used for one user per test.
    int64_t lastUsed(const std::string& name) {
        TxObject tx(conn.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_LAST_USED_TIME);
        DBCondition c;
        c.equals("energy_tag_name", name);
        EXPECT_EQ(tx.query(t, c), 0);
        int64_t v = -1;
        while (tx.fetch(t) == 0) v = t.last_used_time;
        return v;
    }
    int admit(OwnedStep& o, int version = kVersion) { return d.energyAdmission(o.step, o.job, version); }

    // Members are destroyed in reverse order, so the daemon, which holds a pointer to src, goes
    // before src does.
    TestDataSource src;
    std::unique_ptr<DBConnection> conn;
    ConfigFiles files;
    QvConfig cfg{"Admission"};
    EnergyDaemon d;
    std::string spool;
};

// Degradation falls as the frequency rises, so sorting by it gives 2800, 2400, 2000, 1600. The
// 2000 row is the default frequency and therefore the zero point for both percentages.
const std::vector<Row> kTag = {{1600, -0.2, 0.3}, {2000, 0, 0}, {2400, 0.05, -0.1}, {2800, 0.1, -0.15}};

}  // namespace

// The first four cases each break a single rule, so each code can be tied to its check. The last
// one breaks two, having no tag and an unknown frequency, and still passes because of its version.
// The tag is stored under uid 65534, which must be the uid of nobody on the test host.
TEST_F(Admission, FixedFrequencyChecksInOrder) {
    tag("t1", 65534, kTag);
    struct Case {
        const char* what;
        const char* tagName;
        const char* cls;
        int freq;
        int version;
        int code;
    } cases[] = {
        {"no tag", "", "fixed", 2400, kVersion, 229},
        {"class does not permit", "t1", "default", 2400, kVersion, 228},
        {"not a coefficient frequency", "t1", "fixed", 2500, kVersion, 224},
        {"tag not in the database", "t2", "fixed", 2400, kVersion, 226},
        {"all good", "t1", "fixed", 2400, kVersion, 0},
        {"an older peer ignores the frequency", "", "fixed", 2500, 233, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedStep o("f.1", "nobody");
        o.vars().energyPolicyTag = c.tagName;
        o.vars().jobClass = c.cls;
        o.vars().EnergyCPUFrequency = c.freq;
        // The first-run flag is set beforehand to show that a successful admission clears it: the
        // flags must equal FLAG_ENERGY_ON exactly.
        o.step->energyFlags(Step::FLAG_ENERGY_FIRSTTIMERUN);
        EXPECT_EQ(c.code, admit(o, c.version));
        if (c.code == 0 && c.version > 233) {
            EXPECT_EQ(c.freq, o.step->runningFrequency());
            EXPECT_EQ(Step::FLAG_ENERGY_ON, o.step->energyFlags());
        }
    }
}

// The blocks share one daemon and one database, so a block that changes a daemon setting restores
// it before the next begins.
TEST_F(Admission, TheStepsEnergySwitchAndItsTag) {
    tag("t1", 65534, kTag);
    {
        SCOPED_TRACE("shared nodes");
        OwnedStep o("s.1", "nobody");
        o.vars().energyPolicyTag = "t1";
        // Sharing type 0 does not refuse the step; admission succeeds with the energy function
        // switched off for it.
        o.step->sharingType(0);
        EXPECT_EQ(0, admit(o));
        EXPECT_FALSE(o.step->EnergyOn());
    }
    {
        SCOPED_TRACE("a first run of a new tag");
        OwnedStep o("s.2", "nobody");
        // The owner has no such tag yet, so this is a first run: the step gets the default
        // frequency and has HPM set. The tag gains the owner's prefix, while the submitted name is
        // kept apart.
        o.vars().energyPolicyTag = "new1";
        EXPECT_EQ(0, admit(o));
        EXPECT_EQ(Step::FLAG_ENERGY_ON | Step::FLAG_ENERGY_FIRSTTIMERUN, o.step->energyFlags());
        EXPECT_EQ(2000, o.step->runningFrequency());
        EXPECT_EQ(1, o.step->HPM());
        EXPECT_STREQ("nobody.new1", o.vars().energyPolicyTag.c_str());
        EXPECT_STREQ("new1", o.step->submittedEnergyTag().c_str());
    }
    {
        SCOPED_TRACE("another user's missing tag");
        OwnedStep o("s.3", "root");
        // Naming another user's tag never starts a first run. Admission of the previous step
        // stored no rows for new1, so the lookup fails with 226.
        o.vars().energyPolicyTag = "nobody.new1";
        EXPECT_EQ(226, admit(o));
    }
    {
        SCOPED_TRACE("an unknown user");
        OwnedStep o("s.4", "nobody");
        o.vars().energyPolicyTag = "no-such-user-e55.t1";
        EXPECT_EQ(227, admit(o));
    }
    {
        SCOPED_TRACE("minimize time at the nominal frequency");
        // With the nominal frequency lowered to the default of 2000 there is nothing faster to
        // choose, and a request to minimize time is refused.
        d.nominalFrequency(2000);
        OwnedStep o("s.5", "nobody");
        o.vars().energyPolicyTag = "t1";
        o.vars().MinimizeTime = 1;
        EXPECT_EQ(231, admit(o));
        d.nominalFrequency(2800);
    }
    {
        SCOPED_TRACE("energy off at the schedd");
        d.energyEnabled(false);
        OwnedStep o("s.6", "nobody");
        o.vars().energyPolicyTag = "t1";
        EXPECT_EQ(0, admit(o));
        EXPECT_FALSE(o.step->EnergyOn());
        d.energyEnabled(true);
    }
    {
        SCOPED_TRACE("a found tag is touched and gives the estimates");
        OwnedStep o("s.7", "nobody");
        o.vars().energyPolicyTag = "nobody.t1";
        // The request is in hundredths of a percent, so 500 is compared with the stored fractions
        // as 0.05.
        o.vars().MaxPerfDecreaseAllowed = 500;  // 5 %
        EXPECT_EQ(0, admit(o));
        EXPECT_EQ(Step::FLAG_ENERGY_ON, o.step->energyFlags());
        // Sorted by degradation, 0.3 is the first row above 5 %: the row before.
        EXPECT_EQ(2000, o.step->runningFrequency());
        // Both estimates come from the chosen 2000 row: power 2000 / 10 = 200 and time 1000 x (1 +
        // 0) = 1000.
        EXPECT_DOUBLE_EQ(200, o.step->estimatedPower());
        EXPECT_EQ(1000, o.step->estimatedTime());
        EXPECT_GT(lastUsed("t1"), 100);
    }
}

// Requests are negative hundredths of a percent. Sorted, the savings are -0.25, -0.15, -0.05 and
// 0, and the last row that still meets the request wins. For -1000 (-0.10) that is -0.15 at 2400;
// -1500 matches the same row exactly, so equality counts; -3000 is beyond every row and gives 225.
TEST_F(Admission, EnergySavingRequirementFromSortedRows) {
    // Stored out of order; the read sorts them by saving.
    tag("sv", 65534, {{2000, 0, 0}, {1600, -0.25, 0.3}, {2800, -0.05, -0.1}, {2400, -0.15, 0.1}});
    struct Case {
        int req;
        int code;
        int freq;
    } cases[] = {{-1000, 0, 2400}, {-3000, 225, 0}, {-1500, 0, 2400}};
    for (const Case& c : cases) {
        OwnedStep o("r.1", "nobody");
        o.vars().energyPolicyTag = "sv";
        o.vars().requestedEnergySavings = c.req;
        EXPECT_EQ(c.code, admit(o)) << c.req;
        if (c.code == 0) {
            EXPECT_EQ(c.freq, o.step->runningFrequency()) << c.req;
        }
    }
}

TEST_F(Admission, SelectionByTheStepsPolicy) {
    // Builds a tag in memory with the rows in the order given. The selectors are called directly
    // here, without the sorted database read, so the caller has to list rows in the order a policy
    // expects.
    auto tagOf = [](const std::vector<Row>& rows) {
        auto* t = new QvEnergyTag("t", "u");
        for (const Row& r : rows) t->addFrequency(r.freq, r.freq / 10.0, r.saving, 1000, r.degradation);
        return std::unique_ptr<QvEnergyTag>(t);
    };
    OwnedStep o("p.1", "nobody");
    // Maximum degradation 5 %, rows sorted by degradation.
    o.vars().MaxPerfDecreaseAllowed = 500;
    // Admission is bypassed, so the percentage that goes with the request is set by hand.
    o.step->timeVariation(5);
    auto deg = tagOf({{2800, 0, -0.02}, {2000, 0, 0}, {1800, 0, 0.03}, {1600, 0, 0.08}});
    // 0.08 is the first degradation above 0.05, so the row before it, 1800, is taken. In the next
    // tag no row exceeds the limit and the last row is taken.
    EXPECT_EQ(1800, d.selectedFrequency(o.step, deg.get()));
    auto within = tagOf({{2800, 0, -0.02}, {2000, 0, 0}, {1800, 0, 0.03}});
    EXPECT_EQ(1800, d.selectedFrequency(o.step, within.get()));
    EXPECT_EQ(-3, d.selectedFrequency(o.step, nullptr));
    EXPECT_EQ(-1, d.selectedFrequency(nullptr, nullptr));
    // The request field decides, not the variation: with the field at 0 the default is returned
    // although timeVariation is still 5.
    o.vars().MaxPerfDecreaseAllowed = 0;
    EXPECT_EQ(2000, d.selectedFrequency(o.step, deg.get()));

    // Minimize energy at 10 %: nothing above the default; no saving below 0
    // falls back to the default (it differs from the nominal frequency).
    o.vars().minimizeEnergy = 1;
    o.step->timeVariation(10);
    // 2800 is above the default, so its large saving is ignored, and 1200 degrades by 0.2, over
    // the 10 % limit. That leaves 1600 with a saving of -0.1.
    auto me = tagOf({{2800, -0.5, -0.2}, {2000, 0, 0}, {1600, -0.1, 0.05}, {1200, -0.3, 0.2}});
    EXPECT_EQ(1600, d.selectedFrequencyPolicy(o.step, me.get()));
    auto noSaving = tagOf({{2800, -0.5, -0.2}, {2000, 0, 0}, {1600, 0.1, 0.05}});
    EXPECT_EQ(2000, d.selectedFrequencyPolicy(o.step, noSaving.get()));

    // Minimize time with thresholds: the highest row within its threshold.
    o.vars().minimizeEnergy = 0;
    o.vars().MinimizeTime = 1;
    auto mt = tagOf({{1600, 0, 0.2}, {2000, 0, 0}, {2400, 0, -0.05}, {2800, 0, -0.08}});
    EXPECT_EQ(2000, d.selectedFrequencyPolicy(o.step, mt.get()));  // no thresholds
    EnergyPerfThreshold th(d);
    std::map<int, double> data{{2000, 0}, {2400, -4}, {2800, -10}};
    ASSERT_EQ(0, th.linearData(data));
    // Installing through the daemon's object.
    string file = string(files.path("thr").c_str());
    std::ofstream(file.c_str()) << "2400 -4\n2800 -10\n";
    configure("ENERGY_PERF_THRESHOLDS_FILE = " + std::string(file.c_str()) + "\n");
    d.init_energy_params();  // no database: only the thresholds
    ASSERT_NE(d.thresholds(), nullptr);
    // The thresholds are percentages: 2400 needs -0.04 and has -0.05, so it qualifies; 2800 needs
    // -0.10 and has just -0.08. In the next tag neither frequency reaches its threshold, and the
    // default remains.
    EXPECT_EQ(2400, d.selectedFrequencyPolicy(o.step, mt.get()));
    auto none = tagOf({{2000, 0, 0}, {2400, 0, -0.01}, {2800, 0, -0.02}});
    EXPECT_EQ(2000, d.selectedFrequencyPolicy(o.step, none.get()));

    // The enhanced method: a variation of 10 % takes the best saving at or
    // below the default; a required speed-up looks at or above it.
    o.vars().MinimizeTime = 0;
    o.step->timeVariation(10);
    // 1800 has the best saving but degrades by 0.12, over 10 %, so 1600 wins. At a variation of -4
    // the choice moves above the default, where 2400 with -0.05 satisfies the required -0.04.
    auto en = tagOf({{1600, -0.2, 0.08}, {1800, -0.3, 0.12}, {2000, 0, 0}, {2400, -0.01, -0.05}});
    EXPECT_EQ(1600, d.selectedFrequencyEnhance(o.step, en.get()));
    o.step->timeVariation(-4);
    EXPECT_EQ(2400, d.selectedFrequencyEnhance(o.step, en.get()));
}

// With a frequency program configured the schedd leaves the choice open: the running frequency is
// -1 even though t1 has usable rows.
TEST_F(Admission, NodesChooseWhenTheyHaveAProgram) {
    tag("t1", 65534, kTag);
    configure("ENERGY_FREQUENCY_PROGRAM = /bin/true\nENERGY_HW_COUNTERS = yes\n");
    OwnedStep o("n.1", "nobody");
    o.vars().energyPolicyTag = "t1";
    EXPECT_EQ(0, admit(o));
    EXPECT_EQ(-1, o.step->runningFrequency());
    EXPECT_EQ(1, o.step->HPM());
}

TEST_F(Admission, AnUnusableOutputDirectoryIsRefusedAndMailed) {
    // Run as root, the test owns the directory, and mode 0700 then shuts out the step's user
    // nobody.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string closed = files.path("closed");
    fs::create_directories(closed);
    ASSERT_EQ(0, chmod(closed.c_str(), 0700));
    // A notify user is mailed by name with an empty host. Without one, the mail goes to the step's
    // owner at the submitting host.
    struct Case {
        const char* notifyUser;
        const char* to;
        const char* host;
    } cases[] = {{"carol", "carol", ""}, {"", "nobody", "submit.example"}};
    size_t n = 0;
    for (const Case& c : cases) {
        OwnedStep o("o.1", "nobody");
        o.vars().energyPolicyTag = "t1";
        o.vars().energyOutputFile = string((closed + "/e.txt").c_str());
        o.vars().notification = StepVars::NOTIFY_ENERGY_DATA_ERROR;
        o.vars().notifyUser = c.notifyUser;
        EXPECT_EQ(230, admit(o));
        std::vector<Sent> sent = d.sentMails();
        // The daemon's list of mails grows over both cases, so the running count shows exactly one
        // new mail per refusal.
        ASSERT_EQ(++n, sent.size());
        EXPECT_EQ(c.to, sent.back().to);
        EXPECT_EQ(c.host, sent.back().host);
        EXPECT_EQ("job-o.1", sent.back().subject);
        EXPECT_EQ("Invalid energy output file (" + closed + "/e.txt) is specified in JCF.\n", sent.back().body);
    }
    EXPECT_FALSE(fs::exists(closed + "/e.txt"));
}

// The step asks for at most 5 % degradation, for which the tag rows alone would give 2000. A
// result of 2400 therefore proves that the program's answer was used, while a useless answer or a
// timeout ends at the default.
TEST_F(Admission, TheSelectionProgram) {
    const std::string out = files.path("seen");
    const std::string marker = files.path("marker");
    auto program = [&](const std::string& body) {
        const std::string p = files.path("select.sh");
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        return p;
    };
    auto tagged = [](OwnedStep& o) {
        o.vars().energyPolicyTag = "t1";
        o.vars().MaxPerfDecreaseAllowed = 500;
    };
    tag("t1", 65534, kTag);
    // The name is built from the job number 7 given to OwnedStep and the step number 0.
    const std::string etag = spool + "/etag.7.0";
    struct Case {
        const char* what;
        std::string body;
        std::string extra;
        int freq;
        const char* log;
    } cases[] = {
        {"prints 0", "cp \"$QV_ENERGY_DATA_FILE\" " + out + "\necho 0\n", "", 2000,
         "Failed to get frequency by the external program, set to default frequency.\n"},
        {"prints an unsupported frequency", "echo 2500\n", "", 2000,
         "WARN: 2500 KHz is not supported by the system, use the default frequency 2000 KHz\n"},
        {"prints a frequency", "echo 2400\n", "", 2400, "use frequency 2400 KHz for the job\n"},
        {"no shell", "echo 2400\n", " ; touch " + marker, 2400, nullptr},
        {"overruns", "sleep 30\necho 2400\n", "", 2000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure("ENERGY_FREQ_SELECT_PROGRAM = " + program(c.body) + c.extra +
                  "\nENERGY_FREQ_SELECT_PROGRAM_TIMEOUT = 2\n");
        // A leftover file, then a link in its place: replaced, not followed.
        const std::string victim = files.path("victim");
        std::ofstream(victim) << "keep";
        fs::remove(etag);
        // The expected frequency also picks the obstacle: cases that end at 2400 find a symbolic
        // link, the others a regular file. The old entry is removed first because creating a link
        // fails when the path exists.
        if (c.freq == 2400) fs::create_symlink(victim, etag);
        else std::ofstream(etag) << "leftover\n";
        OwnedStep o("s.1", "nobody", 7);
        tagged(o);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(0, admit(o));
        EXPECT_EQ(c.freq, o.step->runningFrequency());
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        // exists() follows links, so is_symlink() is needed as well to notice a link whose target
        // is gone.
        EXPECT_FALSE(fs::exists(etag) || fs::is_symlink(etag));
        EXPECT_EQ("keep", slurp(victim));
    }
    EXPECT_FALSE(fs::exists(marker));
    // The tag file the first program saw: the seven head lines, then the tag.
    OwnedStep ref("s.1", "nobody", 7);
    tagged(ref);
    ref.step->timeVariation(5);
    // Reading in ascending order of degradation reproduces the row order the program was given;
    // with another order format_etag would not match. The script had to copy the file, since the
    // original is removed once admission ends.
    char order[] = "perf_degrad_pct";
    std::unique_ptr<QvEnergyTag> t(d.readDBEnergyTag(string("t1"), 65534, order, 0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ("       Job Name: job-s.1\n        Job Id: s.1.0\n    Class Name: \n       User Id: 65534\n"
              "Perf Variation: 5.000000\nEnergy Sav.Req: 0.000000\n\n" +
                  t->format_etag(1),
              slurp(out));
}

TEST_F(Admission, WallClockAdjustment) {
    // A value inherited from the environment could replace the factor 2 on which the expected
    // limit rests.
    unsetenv("ENERGY_ADJ_TIMES");
    QvEnergyTag t("t", "u");
    t.addFrequency(2000, 100, 0, 1000, 0);
    t.addFrequency(1600, 90, -0.1, 1100, 0.1);
    OwnedStep o("w.1", "nobody");
    // A reference into the step's variables, so changes made by adjustWallClock show up here
    // directly.
    QvLimit& lim = o.vars().wallClockLimit;
    lim.hard = 1100;
    lim.soft = 1300;
    EXPECT_EQ(0, d.adjustWallClock(o.step, &t, RkDaemon::ADJ_BOTH, 1600));
    // (2 x 0.1 + 1) x 1000 = 1200: the hard limit rises, the soft one is -1.
    EXPECT_EQ(1200, lim.hard);
    EXPECT_EQ(-1, lim.soft);
}
