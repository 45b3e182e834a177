// The thresholds file: its grammar, the interpolation over the coefficient
// frequencies, and what stays installed when a reading fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "EnergyFixtures.h"
#include "schedd/EnergyPerfThreshold.h"
#include "testing/TestDataSource.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

using namespace energytest;

namespace {

// F1 .. F6 = 1000 .. 2000 KHz; the default frequency is F2.
void sixFrequencies(EnergyDaemon& d) {
    std::vector<std::vector<double>> rows;
    for (int f : {1000, 1200, 1400, 1600, 1800, 2000})
        rows.push_back({double(f), f == 1200 ? 0 : 1.0, 1, 1, 1, 1, 1});
    // The default is the second frequency, so 1000 lies below it and the cases can show that lower
    // frequencies are left out of the result.
    d.coeffs(rows, 1200);
}

std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = TestDataSource::tempDir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned. An older file of the same name is overwritten.
    std::ofstream(path) << text;
    return path;
}

using Map = std::map<int, double>;

// Equal sizes together with every wanted key being found rule out extra entries in got.
void expectMap(const Map& want, const Map& got) {
    ASSERT_EQ(want.size(), got.size());
    for (const auto& e : want) {
        auto it = got.find(e.first);
        ASSERT_NE(it, got.end()) << e.first;
        EXPECT_NEAR(e.second, it->second, 1e-6) << e.first;
    }
}

}  // namespace

// The file gives percentages and the map holds fractions, with the default 1200 fixed at 0. For
// "2000 -10" the line falls 10 over 800 KHz, so 1400 gets -2.5 %, held as -0.025. For "1800 -10"
// the slope is carried on past the given point: 2000 gets -10 * 800 / 600 = -13.33 %.
TEST(EnergyThresholds, FileCases) {
    // Two kinds of bad input differ. A pair with an unusable value is skipped and reading goes on.
    // A second single number ends the reading but keeps what came before: "2000 -10" after the 7
    // is not used, and 2000 gets -0.08 from the slope of "1600 -4".
    struct Case {
        const char* what;
        const char* text;
        bool valid;
        Map installed;
        // Comes from a line with a single number. It is kept even if the file has too few pairs to
        // be valid.
        double perf;
        // Null where no log text is checked.
        const char* log;
    } cases[] = {
        {"comments and blanks", "# a comment\n\n   \n\t# another\n", false, {}, 0, "too few threshold data"},
        {"one value alone", "5.0\n", false, {}, 5.0, "too few threshold data"},
        {"tab between", "2000\t-10\n", true,
         {{1200, 0}, {1400, -0.025}, {1600, -0.05}, {1800, -0.075}, {2000, -0.1}}, 0, nullptr},
        {"positive and low skipped", "1400 0.5\n1000 -3\n1200 -3\n2000 -10\n", true,
         {{1200, 0}, {1400, -0.025}, {1600, -0.05}, {1800, -0.075}, {2000, -0.1}}, 0,
         "ignore this line due to incorrect value: 1400, 0.500000\n"},
        {"two single tokens", "1600 -4\n3.5\n7\n2000 -10\n", true,
         {{1200, 0}, {1400, -0.02}, {1600, -0.04}, {1800, -0.06}, {2000, -0.08}}, 3.5, "ERROR: Bad file format! (3)"},
        {"not a coefficient frequency", "1500 -3\n1600 -4\n", true,
         {{1200, 0}, {1400, -0.02}, {1600, -0.04}, {1800, -0.06}, {2000, -0.08}}, 0,
         "ignore this line due to incorrect value: 1500"},
        {"every frequency given", "1400 -1\n1600 -7\n1800 -2\n2000 -3\n", true,
         {{1200, 0}, {1400, -0.01}, {1600, -0.07}, {1800, -0.02}, {2000, -0.03}}, 0,
         "All frequency has threshold value, skip the linear step.\n"},
        {"one above the default", "1800 -10\n", true,
         {{1200, 0}, {1400, -10.0 / 3 / 100}, {1600, -20.0 / 3 / 100}, {1800, -0.1}, {2000, -40.0 / 3 / 100}}, 0,
         nullptr},
        {"junk token", "1600 abc\n", false, {}, 0, "ERROR: incorrect format of thresholds! (1, 2, 2)\n"},
        {"three tokens", "1600 -1 -2\n", false, {}, 0, "ERROR: incorrect format of thresholds! (1, 3, 1)\n"},
        {"number before a comment", "5.0 # default\n", false, {}, 0, "ERROR: incorrect format of thresholds! (1, 1, 1)\n"},
        {"frequency past the int range", "99999999999 -1\n", false, {}, 0, "(1, 2, 2)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh objects for each case, because a reading that fails can leave the data of an
        // earlier one in place.
        EnergyDaemon d;
        sixFrequencies(d);
        EnergyPerfThreshold t(d);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        t.readThresholds(writeFile("thr" + std::to_string(n++), c.text).c_str());
        EXPECT_EQ(c.valid, t.valid);
        expectMap(c.installed, t.thresval);
        EXPECT_DOUBLE_EQ(c.perf, t.perf_threshold);
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
}

TEST(EnergyThresholds, LongLinesAreReadInPieces) {
    EnergyDaemon d;
    sixFrequencies(d);
    EnergyPerfThreshold t(d);
    // 1100 blanks, then a pair: the first piece is blank, the rest is read as
    // a line of its own.
    std::string text(1100, ' ');
    text += "2000 -10\n";
    t.readThresholds(writeFile("long", text).c_str());
    EXPECT_TRUE(t.valid);
    EXPECT_NEAR(-0.1, t.thresval[2000], 1e-9);
}

// The same missing path is read twice. Before any data it resets the flag and the single
// threshold; after a good file it changes nothing, so a lost file does not cost the installed
// values.
TEST(EnergyThresholds, AnUnreadableFileClearsOnlyBeforeAnyData) {
    EnergyDaemon d;
    sixFrequencies(d);
    EnergyPerfThreshold t(d);
    const std::string missing = TestDataSource::tempDir() + "/no-such-thresholds";
    t.valid = true;  // as a reader might have left it
    t.perf_threshold = 4;
    t.readThresholds(missing.c_str());
    EXPECT_FALSE(t.valid);
    EXPECT_EQ(0, t.perf_threshold);
    t.readThresholds(writeFile("good", "2000 -10\n").c_str());
    ASSERT_TRUE(t.valid);
    t.readThresholds(missing.c_str());
    EXPECT_TRUE(t.valid);
    EXPECT_NEAR(-0.1, t.thresval[2000], 1e-9);
}

TEST(EnergyThresholds, LinearDataCodes) {
    EnergyDaemon d;
    sixFrequencies(d);
    EnergyPerfThreshold t(d);
    // The default's own point is not enough to draw a line, so a second one is needed.
    Map one{{1200, 0}};
    EXPECT_EQ(254, t.linearData(one));
    Map tooMany;
    // Seven points are more than the six coefficient frequencies.
    for (int i = 0; i < 7; ++i) tooMany[1000 + i] = -1;
    EXPECT_EQ(255, t.linearData(tooMany));
    d.energyEnabled(false);
    // This map is refused with 247 while energy is off and accepted unchanged once it is on, so
    // the switch alone makes the difference.
    Map two{{1200, 0}, {2000, -5}};
    EXPECT_EQ(247, t.linearData(two));
    EXPECT_FALSE(t.valid);
    d.energyEnabled(true);
    EXPECT_EQ(0, t.linearData(two));
    EXPECT_TRUE(t.valid && t.hasData);
}
