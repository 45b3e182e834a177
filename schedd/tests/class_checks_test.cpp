// The class checks of a scale-across step: whether its class takes such
// jobs, and its wall clock limits against the class's.
#include <gtest/gtest.h>

#include <string>

#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "schedd/RkStep.h"

namespace {

// Reads a small administration file and asks RkStep's class and wall clock checks about a step
// placed in one class after another. The fixture installs the reader and reads the files before
// any check, and stepIn rewrites the class and limits of one shared step for each case. The checks
// answer 1 or 0 and leave the message alone when the step passes. The stanzas differ in the keys
// they leave out, which then come from the default stanza.
const char* const adminText =
    "default: type = class\n"
    "         wall_clock_limit = 1000, 500\n"
    "wide:    type = class\n"
    "         allow_scale_across_jobs = true\n"
    "         wall_clock_limit = 2:00:00, 1:00:00\n"
    "open:    type = class\n"
    "         wall_clock_limit = unlimited\n"
    "plain:   type = class\n"
    "         max_processors = 4\n";

class ClassChecks : public ::testing::Test {
protected:
    void SetUp() override {
        QvConfigReader::install();
        // The configuration has to name the administration file, and both must be written before
        // read is called.
        files.config("ADMIN_FILE = " + files.path("Quarv_admin") + "\n");
        files.admin(adminText);
        ASSERT_EQ(cfg.read(), 1);
        // This reference keeps the step alive through the test; TearDown drops it under the same
        // label.
        step->get_ref("test");
        step->id(string("node1.3.0"));
    }
    void TearDown() override {
        step->rel_ref("test");
        QvConfigReader::reset();
    }
    RkStep* stepIn(const char* cls, int64_t hard, int64_t soft) {
        step->getStepVars().jobClass = cls;
        step->getStepVars().wallClockLimit.hard = hard;
        step->getStepVars().wallClockLimit.soft = soft;
        return step;
    }

    ConfigFiles files;
    QvConfig cfg{"ClassChecks"};
    RkStep* step = new RkStep();
};

}  // namespace

TEST_F(ClassChecks, OnlyAClassThatAllowsScaleAcrossPasses) {
    string message("untouched");
    EXPECT_EQ(stepIn("wide", -1, -1)->validClass(message), 1);
    EXPECT_EQ(message, string("untouched"));
    EXPECT_EQ(stepIn("plain", -1, -1)->validClass(message), 0);
    // The whole text is compared, so a refusal replaces what the message held and does not add to
    // it.
    EXPECT_EQ(message, string("Class plain does not allow jobs that require scale-across scheduling.\n"));
}

TEST_F(ClassChecks, WallClockLimitsAgainstTheClass) {
    // A limit equal to the class's passes: 2:00:00 is 7200 seconds, so 7200 is valid and 7201 is
    // refused. Hard and soft are judged apart, and 9000 with 9000 gives both texts.
    struct Case {
        const char* cls;
        int64_t hard, soft;
        bool valid;
        bool hardText, softText;
    } cases[] = {
        {"wide", 7200, 3600, true, false, false},
        {"wide", 7201, 3600, false, true, false},
        {"wide", 7200, 3601, false, false, true},
        {"wide", 9000, 9000, false, true, true},
        {"wide", -1, -1, true, false, false},        // the step's -1 never refuses
        {"open", 999999, 999999, true, false, false},  // nor the class's unlimited
        {"nostanza", 1001, 400, false, true, false},  // measured against "default"
        {"nostanza", 1000, 501, false, false, true},
        {"plain", 1001, 0, false, true, false},       // keys missing from a class come from "default"
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.cls) + " " + std::to_string(k.hard) + " " + std::to_string(k.soft));
        string message("untouched");
        EXPECT_EQ(stepIn(k.cls, k.hard, k.soft)->validWallClockLimit(message), k.valid ? 1 : 0);
        const std::string m = message.c_str();
        if (k.valid) {
            EXPECT_EQ(m, "untouched");
            continue;
        }
        const size_t h = m.find("The hard wall clock limit, ");
        const size_t s = m.find("The soft wall clock limit, ");
        EXPECT_EQ(h != std::string::npos, k.hardText);
        EXPECT_EQ(s != std::string::npos, k.softText);
        if (k.hardText && k.softText) {
            EXPECT_LT(h, s);
        }
        EXPECT_NE(m.find(std::string("for step node1.3.0, exceeds the ")), std::string::npos);
        // The message names the step's own class even when the limit came from the default stanza,
        // as for nostanza.
        EXPECT_NE(m.find(std::string("for class ") + k.cls + ". "), std::string::npos);
    }
}

TEST(TimeLimits, Text) {
    string t;
    EXPECT_EQ(RkStep::formatTimeLimit(t, -1), string("unlimited"));
    // 7261 is 2 * 3600 + 1 * 60 + 1.
    EXPECT_EQ(RkStep::formatTimeLimit(t, 7261), string("02:01:01 (7261 seconds)"));
}
