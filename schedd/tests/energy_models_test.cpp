// The energy models against figures worked out by hand, the tag a first
// run generates from them, and the check a tag must pass.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "EnergyFixtures.h"
#include "energy/QvEnergyTag.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

using namespace energytest;

namespace {

// A measured run: t0 = 1000 s, P0 = 200 W, CPI 1, GIPS 2, GBS 8 (M = 1/16).
void measured(RkStep* s, int t0 = 1000) {
    s->started(10000);
    s->completed(10000 + t0 + 50);
    s->dispatchAccumPreemptTime(50);
    s->stepPowerConsumption(200);
    s->stepCPI(1.0);
    s->stepGIPS(2.0);
    s->stepGBS(8.0);
}

}  // namespace

TEST(EnergyModels, EachModelAgainstTheWorkedExample) {
    EnergyDaemon d;
    // F = 2500 above the default 2000 (= 0.8 F).
    d.coeffs({{2000, 0, 0, 0, 0, 0, 0}, {2500, 1.2, 40, 5, 0.5, 4, 0.25}}, 2000);
    OwnedStep o("m.1", "root");
    measured(o.step);
    double power = -1, degradation = -1, saving = -1;
    int time = -1;
    ASSERT_EQ(0, d.predictPower(o.step, 1, power));
    EXPECT_DOUBLE_EQ(247.5, power);
    ASSERT_EQ(0, d.predictTime(o.step, 1, time));
    EXPECT_EQ(800, time);
    ASSERT_EQ(0, d.perfDegrade(o.step, time, degradation));
    EXPECT_DOUBLE_EQ(-0.2, degradation);
    ASSERT_EQ(0, d.energySaving(o.step, time * power, saving));
    EXPECT_NEAR(-0.01, saving, 1e-12);
    EXPECT_EQ(1, d.getCoeffFreqidx(2500));
    EXPECT_EQ(-1, d.getCoeffFreqidx(2600));
    EXPECT_EQ(1, d.checkFrequency(2000));
    EXPECT_EQ(0, d.checkFrequency(2100));

    // Truncation toward zero: 1599.9 gives 1599 (d = 1.5999, e = f = 0, Fdef = Fi).
    d.coeffs({{2000, 0, 0, 0, 0, 0, 0}, {2001, 0, 0, 0, 1.5999, 0, 0}}, 2001);
    ASSERT_EQ(0, d.predictTime(o.step, 1, time));
    EXPECT_EQ(1599, time);

    // A run time of 0 stops degradation; no energy stops the saving.
    OwnedStep zero("m.2", "root");
    measured(zero.step, 0);
    EXPECT_EQ(-1, d.perfDegrade(zero.step, 10, degradation));
    EXPECT_EQ(-1, d.energySaving(zero.step, 10, saving));
}

TEST(EnergyModels, WithoutCoefficientsEveryModelFailsAndTheTagHasNoRows) {
    EnergyDaemon d;
    d.src = nullptr;
    d.localClusterId(3);
    OwnedStep o("m.3", "root");
    measured(o.step);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    double p = 7;
    int t = 7;
    EXPECT_EQ(-1, d.predictPower(o.step, 0, p));
    EXPECT_EQ(-1, d.predictTime(o.step, 0, t));
    EXPECT_EQ(7, p);
    EXPECT_EQ(7, t);
    EXPECT_NE(log.text().find("failed to get coefficients.\n"), std::string::npos);
    std::unique_ptr<QvEnergyTag> tag(d.genEnergyTag(o.step));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(0u, tag->rows());
    EXPECT_NE(log.text().find("EA: Failed to get available frequency list.\n"), std::string::npos);
    EXPECT_EQ(-1, d.writeDBEnergyTag(*tag));
    EXPECT_TRUE(d.validateETag(tag.get()));
    EXPECT_FALSE(d.validateETag(nullptr));
}

TEST(EnergyModels, GenerationPredictsEveryFrequencyAroundTheDefault) {
    EnergyDaemon d;
    d.energyLimits(5000, 60);
    // The default 2000 is not first; 1800 lacks nothing; the default row's
    // coefficients are not all zero, and still it gets 0 and 0.
    d.coeffs({{1600, 0.9, 40, 5, 0.5, 4, 0.25}, {2000, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, {2500, 1.2, 40, 5, 0.5, 4, 0.25}},
             2000);
    OwnedStep o("m.4", "alice");
    o.vars().energyPolicyTag = "alice.t1";
    o.step->submittedEnergyTag(string("alice.t1"));
    measured(o.step);
    std::unique_ptr<QvEnergyTag> tag(d.genEnergyTag(o.step));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ("t1", tag->tagName);
    EXPECT_EQ("m.4.0", tag->jobStepId);
    ASSERT_EQ(3u, tag->rows());
    EXPECT_EQ((std::vector<int>{1600, 2000, 2500}), tag->frequencies);
    // 1600: power 0.0625*40 + 5 + 0.9*200 = 187.5; time trunc(1000*1*2000/1600) = 1250.
    EXPECT_DOUBLE_EQ(187.5, tag->powers[0]);
    EXPECT_EQ(1250, tag->times[0]);
    EXPECT_DOUBLE_EQ(0.25, tag->degradations[0]);
    EXPECT_NEAR(1250 * 187.5 / 200000.0 - 1, tag->savings[0], 1e-12);
    EXPECT_DOUBLE_EQ(200, tag->powers[1]);
    EXPECT_EQ(1000, tag->times[1]);
    EXPECT_EQ(0, tag->savings[1]);
    EXPECT_EQ(0, tag->degradations[1]);
    EXPECT_EQ(800, tag->times[2]);
    EXPECT_TRUE(d.validateETag(tag.get()));
    // The display form marks the default row; a tag without one shows nothing.
    EXPECT_NE(tag->format_etag(0).find("*           2000"), std::string::npos) << tag->format_etag(0);
    tag->savings[1] = 0.01;
    EXPECT_EQ("", tag->format_etag(0));

    // Counters that would divide by zero make no tag.
    o.step->stepGIPS(0);
    EXPECT_EQ(nullptr, d.genEnergyTag(o.step));
    o.step->stepGIPS(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(nullptr, d.genEnergyTag(o.step));
}

TEST(EnergyModels, PlausibilityOfATag) {
    EnergyDaemon d;
    d.energyLimits(300, 60);
    struct Case {
        const char* what;
        std::vector<double> powers;
        std::vector<int> times;
        bool valid;
    } cases[] = {
        {"rising", {100, 120, 130}, {100, 90, 80}, true},
        {"equal powers", {100, 120, 120}, {100, 90, 80}, false},
        {"falling", {100, 90, 130}, {100, 90, 80}, false},
        {"too short", {100, 120, 130}, {100, 59, 80}, false},
        {"too much power", {100, 120, 301}, {100, 90, 80}, false},
        {"not finite", {100, std::numeric_limits<double>::infinity(), 130}, {100, 90, 80}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvEnergyTag t("t", "u");
        for (size_t i = 0; i < c.powers.size(); ++i) t.addFrequency(1000 + 100 * int(i), c.powers[i], 0, c.times[i], 0);
        EXPECT_EQ(c.valid, d.validateETag(&t));
    }
}
