// A step's energy settings and values travel with it, and a step without
// them sends none of them.
#include <gtest/gtest.h>

#include "MemoryWire.h"
#include "job/Step.h"
#include "job/StepVars.h"

namespace {

// Encodes the element into memory and returns the raw bytes, so two states of a step can be
// compared for exactly what they send. The record has to be ended before the body is taken.
std::string bytesOf(Element* e) {
    sdotest::MemoryWire w(0);
    EXPECT_TRUE(e->route(*w.out));
    w.out->endofrecord(TRUE);
    return w.body();
}

}  // namespace

// Sets every energy field to a value that differs from its unset mark, then expects each one in
// the decoded copy. A new energy field needs a line in both halves.
TEST(StepEnergyWire, EnergyValuesRoundTrip) {
    Step* s = new Step();
    s->get_ref("test");
    s->id(string("h.1.0"));
    StepVars& v = s->getStepVars();
    v.EnergyCPUFrequency = 2400;
    v.requestedEnergySavings = -1000;
    v.MaxPerfDecreaseAllowed = 500;
    // Zero is a real setting here. The unset marks are ENERGY_NOT_SET and, for hwCounters below,
    // -1, so a test for non-zero when sending would lose both values.
    v.performanceVariation = 0;
    v.minimizeEnergy = 1;
    v.MinimizeTime = 1;
    v.hwCounters = 0;
    v.adjustWallClock = 1;
    v.energyDataList = "jobname all";
    v.energyOutputFile = "out/e.txt";
    s->energyFlags(Step::FLAG_ENERGY_ON);
    s->HPM(1);
    s->runningFrequency(2000);
    s->estimatedPower(212.5);
    s->estimatedTime(930);
    s->energySavingReq(-10);
    s->timeVariation(5);
    s->submittedEnergyTag(string("t1"));
    s->sharingType(Step::NOT_SHARED);
    Element* back = modeltest::roundTrip(s);
    ASSERT_NE(back, nullptr);
    auto* got = dynamic_cast<Step*>(back);
    ASSERT_NE(got, nullptr);
    StepVars& g = got->getStepVars();
    EXPECT_EQ(2400, g.EnergyCPUFrequency);
    EXPECT_EQ(-1000, g.requestedEnergySavings);
    EXPECT_EQ(500, g.MaxPerfDecreaseAllowed);
    EXPECT_EQ(0, g.performanceVariation);
    EXPECT_EQ(1, g.minimizeEnergy);
    EXPECT_EQ(1, g.MinimizeTime);
    EXPECT_EQ(0, g.hwCounters);
    EXPECT_EQ(1, g.adjustWallClock);
    EXPECT_STREQ("jobname all", g.energyDataList.c_str());
    EXPECT_STREQ("out/e.txt", g.energyOutputFile.c_str());
    EXPECT_EQ(1, got->HPM());
    EXPECT_EQ(2000, got->runningFrequency());
    EXPECT_DOUBLE_EQ(212.5, got->estimatedPower());
    EXPECT_EQ(930, got->estimatedTime());
    EXPECT_DOUBLE_EQ(-10, got->energySavingReq());
    EXPECT_DOUBLE_EQ(5, got->timeVariation());
    EXPECT_STREQ("t1", got->submittedEnergyTag().c_str());
    EXPECT_EQ(Step::NOT_SHARED, got->sharingType());
    // The decoded copy is dropped through discard, while the original goes with the reference
    // taken at the start.
    Element::discard(back);
    s->rel_ref("test");
}

// Compares bytes and not only fields, because a field sent with its unset value would decode to
// the same step and go unnoticed.
TEST(StepEnergyWire, AStepWithoutEnergySendsNoneOfIt) {
    Step* plain = new Step();
    plain->get_ref("test");
    plain->id(string("h.2.0"));
    const std::string before = bytesOf(plain);
    // Values left at their marks add nothing.
    plain->getStepVars().hwCounters = -1;
    plain->getStepVars().performanceVariation = StepVars::ENERGY_NOT_SET;
    EXPECT_EQ(before, bytesOf(plain));
    Element* back = modeltest::roundTrip(plain);
    auto* got = dynamic_cast<Step*>(back);
    ASSERT_NE(got, nullptr);
    // With nothing sent, the receiver has to come up with the unset marks by itself, from a newly
    // built step.
    EXPECT_EQ(StepVars::ENERGY_NOT_SET, got->getStepVars().requestedEnergySavings);
    EXPECT_EQ(-1, got->getStepVars().hwCounters);
    EXPECT_EQ(0, got->runningFrequency());
    Element::discard(back);
    plain->rel_ref("test");
}
