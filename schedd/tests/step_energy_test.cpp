// A step's energy figures at completion: averages over plausible readings,
// the maximum, the saved energy under a stored tag and the tag of a first run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Fixtures.h"
#include "energy/QvEnergyTag.h"
#include "job/Credential.h"
#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Replaces the daemon's energy tag lookups, tag generation, mail and output with canned answers
// and counters, so a test picks an outcome by setting flags before stepEnergyAccounting runs. The
// destructor must stop the background work itself: once the base destructor runs, virtual calls no
// longer reach these overrides and the members below are gone.
struct EnergyDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~EnergyDaemon() override { stopBackgroundWork(); }
    // What the tag seams answer.
    bool haveStoredTag = false;
    // With all flags left false, no tag is found and a first run fails at generation. Each flag
    // set to true lets a first run get one stage further.
    bool generate = false, valid = false, stores = false;
    // lastUid starts at a value no test expects, so reading 0 later proves that the lookup was
    // made with root's uid.
    int mails = 0, outputs = 0, lastUid = -2;
    std::string lastTagName;
    QvEnergyTag* readDBEnergyTag(const string& name, int uid, char*, int) override {
        lastTagName = name.c_str();
        lastUid = uid;
        if (!haveStoredTag) return nullptr;
        QvEnergyTag* t = new QvEnergyTag(name.c_str(), "root");
        // The three lists are parallel: index 1 means 2400 takes 100 s at 260 W. A default
        // frequency missing from this list has no entry to compare with.
        t->frequencies = {1200, 2400};
        t->times = {150, 100};
        t->powers = {200.0, 260.0};
        return t;
    }
    QvEnergyTag* genEnergyTag(RkStep*) override { return generate ? new QvEnergyTag("t1", "root") : nullptr; }
    bool validateETag(QvEnergyTag*) override { return valid; }
    int writeDBEnergyTag(const QvEnergyTag&) override { return stores ? 1 : -1; }
    void handleEnergyData(RkStep*, QvEnergyTag*) override { ++outputs; }
    void sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, time_t, int*) override {}
    void notifyUser(ScheddStep*, MailId id, Step::state_code) override {
        // Other mail ids are ignored, so the count covers energy data errors alone.
        if (id == MailJobEnergyDataError) ++mails;
    }
};

// Builds a job with one step and one completed machine per reading, then holds a reference on the
// job and on the scheduler's step until destruction. Tests declare it after the daemon, so it is
// torn down first.
struct EnergyRig {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    EnergyRig(std::vector<double> microjoules, const char* tag = "", bool firstRun = false) {
        // The counter gives each rig its own job id within the process, even when a test builds
        // several in a loop.
        static int n = 0;
        const std::string id = "en." + std::to_string(++n);
        job = new RkJob();
        job->get_ref("test");
        job->id(string(id.c_str()));
        Credential* c = new Credential();
        c->userName(string("root"));
        c->uid(0);
        job->credential(*c);
        step = new RkStep();
        step->id(string((id + ".0").c_str()));
        job->addStep(step);
        // Machines are added last to first so that index i of the list built below is machine
        // e-m(i+1). The first test relies on this when it expects e-m3 for the third reading.
        for (size_t i = microjoules.size(); i-- > 0;)
            addMachine(step, ("e-m" + std::to_string(i + 1)).c_str(), Status::STATE_COMPLETED);
        step->energyFlags(Step::FLAG_ENERGY_ON | (firstRun ? Step::FLAG_ENERGY_FIRSTTIMERUN : 0));
        step->getStepVars().energyPolicyTag = tag;
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
        // The list has to exist before the loop, which takes its count and machines from it.
        ss->createMachineList();
        for (int i = 0; i < ss->machineCount(); ++i) {
            Status* st = step->machineStatus(*ss->getQvMachine(i));
            // Readings are energy in microjoules, not watts: 2e10 is 20,000 J, which over a 100 s
            // run is 200 W.
            st->setPowerConsumption(microjoules[i]);
            ss->setCompletionRecord(i, st);
        }
    }
    ~EnergyRig() {
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
    std::string err() { return step->energyErrMsg().c_str(); }
};

}  // namespace

TEST(StepEnergy, ImplausibleReadingsAreListedAndLeftOutOfTheAverage) {
    LogCapture log(1);
    EnergyDaemon d;
    d.energyLimits(500, 60);
    // Over 100 s these are 200, 300 and 900 W. The last exceeds the 500 W limit, so the average is
    // (200 + 300) / 2 = 250.
    EnergyRig r({2e10, 3e10, 9e10});
    d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 100);
    EXPECT_DOUBLE_EQ(250, r.step->stepPowerConsumption());
    // The maximum still includes the rejected reading.
    EXPECT_DOUBLE_EQ(900, r.step->stepMaxPower());
    EXPECT_EQ("The following nodes have incorrect power value:\nMachine e-m3: 900.000000 W", r.err());
    // No stored tag: the saved energy is 0 with the code -1.
    EXPECT_EQ(0, r.step->stepPowerSaved());
    EXPECT_NE(std::string::npos, log.text().find("Can't calculate the saved energy, set to 0.0(-1)\n"));
    EXPECT_EQ(0, d.mails);
}

TEST(StepEnergy, EveryReadingRejectedGivesNoAverage) {
    EnergyDaemon d;
    d.energyLimits(500, 60);
    // One reading is too high at 900 W, the others are zero, NaN and infinity. NaN needs its own
    // care because every ordered comparison with it is false, so a plain "above the limit" check
    // would let it through. With nothing left to average, the result must be 0 and not a division
    // by zero.
    EnergyRig r({9e10, 0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
    d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 100);
    EXPECT_EQ(0, r.step->stepPowerConsumption());
    for (const char* m : {"Machine e-m1", "Machine e-m2", "Machine e-m3", "Machine e-m4"})
        EXPECT_NE(std::string::npos, r.err().find(m)) << m;
}

TEST(StepEnergy, AStoredTagGivesTheSavedEnergy) {
    EnergyDaemon d;
    d.energyLimits(500, 60);
    d.defaultFrequency(2400);
    d.haveStoredTag = true;
    EnergyRig r({2e10, 3e10, 9e10}, "root.fast");
    d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 100);
    EXPECT_EQ("fast", d.lastTagName);
    EXPECT_EQ(0, d.lastUid);
    // 100 s x 260 W x 3 machines less the 50,000 J the two plausible ones used.
    EXPECT_DOUBLE_EQ(28000, r.step->stepPowerSaved());
    // A tag without the default frequency leaves the figure alone.
    d.defaultFrequency(3000);
    // A nonzero marker: 5 surviving the second run shows that the figure was not written, not even
    // with 0.
    r.step->stepPowerSaved(5);
    d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 100);
    EXPECT_DOUBLE_EQ(5, r.step->stepPowerSaved());
}

TEST(StepEnergy, ATagUserUnknownToTheSystemGivesCodeMinus2) {
    LogCapture log(1);
    EnergyDaemon d;
    d.energyLimits(500, 60);
    d.haveStoredTag = true;
    EnergyRig r({2e10}, "no-such-user-q19.fast");
    // Starts nonzero so that the 0 expected below must have been written by the accounting.
    r.step->stepPowerSaved(7);
    d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 100);
    EXPECT_EQ(0, r.step->stepPowerSaved());
    EXPECT_NE(std::string::npos, log.text().find("set to 0.0(-2)\n"));
    // Still empty because the failed user lookup ends the work before the database is asked for a
    // tag.
    EXPECT_EQ("", d.lastTagName);
}

TEST(StepEnergy, AFirstRunMakesATagOrSaysWhyNot) {
    // Each text is a format with exactly one %s, filled with the step id below.
    struct Row {
        bool generate, valid, stores;
        const char* text;
        int mails;
    } rows[] = {
        {false, false, false, "Can't generate energy tag for step %s\n", 1},
        {true, true, true, "Generate energy tag for step %s\n", 0},
        {true, true, false, "%s: Can't write the energy tag into database!\n", 1},
        {true, false, false, "%s: The energy tag is invalid!\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EnergyDaemon d;
        d.energyLimits(500, 60);
        d.generate = row.generate;
        d.valid = row.valid;
        d.stores = row.stores;
        EnergyRig r({2e10}, "root.t1", true);
        r.step->getStepVars().energyOutputFile = "/tmp/out";
        d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 100);
        char expected[256];
        snprintf(expected, sizeof expected, row.text, r.ss->ssid().c_str());
        EXPECT_EQ(expected, r.err());
        EXPECT_EQ(row.mails, d.mails);
        // The output hook runs once in every row, including those where no usable tag was made.
        EXPECT_EQ(1, d.outputs);
        string msgs;
        r.step->getMessages(msgs);
        // The step carries a message exactly when an error mail was sent.
        EXPECT_EQ(row.mails != 0, msgs.length() > 0);
    }
}

TEST(StepEnergy, NoTagForARemovedOrShortRun) {
    {
        EnergyDaemon d;
        d.energyLimits(500, 60);
        // Every tag stage would succeed, so only the removed state can prevent the tag.
        d.generate = d.valid = d.stores = true;
        EnergyRig r({2e10}, "root.t1", true);
        d.stepEnergyAccounting(r.ss, Step::STATE_REMOVED, 100);
        EXPECT_EQ("The energy tag can not be generated because of the job was not finished successfully.\n", r.err());
        EXPECT_EQ(0, d.mails);
    }
    {
        EnergyDaemon d;
        d.energyLimits(500, 60);
        d.generate = d.valid = d.stores = true;
        // 2e9 over 30 s is about 67 W, a plausible reading, so the run is refused for its length
        // alone: 30 s is under the 60 s minimum.
        EnergyRig r({2e9}, "root.t1", true);
        d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 30);
        EXPECT_EQ("Step " + std::string(r.ss->ssid().c_str()) +
                      " execution time is too short.\nThe energy tag can not be generated because of the incorrect "
                      "job data.\n",
                  r.err());
        EXPECT_EQ(0, d.mails);
    }
}

TEST(StepEnergy, CountersAverageOverEveryMachine) {
    EnergyDaemon d;
    d.energyLimits(500, 60);
    EnergyRig r({2e10, 2e10});
    r.step->HPM(1);
    // The accounting reads this same record, so the counters set here are its input. The other
    // machine adds nothing, which halves each value: 4 / 2 = 2 for the first.
    Status* st = r.ss->getCompletionRecord(0);
    st->setHWGIPS(4);
    st->setHWGBS(2);
    st->setHWCPI(1);
    st->setHWGFLOPS(8);
    // The second machine has no record: it still counts in the divisor.
    r.ss->setCompletionRecord(1, nullptr);
    d.stepEnergyAccounting(r.ss, Step::STATE_COMPLETED, 100);
    EXPECT_DOUBLE_EQ(2, r.step->stepGIPS());
    EXPECT_DOUBLE_EQ(1, r.step->stepGBS());
    EXPECT_DOUBLE_EQ(0.5, r.step->stepCPI());
    EXPECT_DOUBLE_EQ(4, r.step->stepGFLOPS());
}

TEST(StepEnergy, TagTextHalves) {
    struct Row {
        const char* text;
        const char* name;
        const char* user;
    } rows[] = {{"bob.fast", "fast", "bob"}, {"fast", "fast", nullptr}, {".fast", ".fast", ""}, {"a.b.c", "b.c", "a"}};
    for (const Row& row : rows) {
        string t(row.text);
        char* name = RkDaemon::getEtagName(t);
        char* user = RkDaemon::getUserNameOfETag(t);
        EXPECT_STREQ(row.name, name);
        if (row.user == nullptr) EXPECT_EQ(nullptr, user);
        else EXPECT_STREQ(row.user, user);
        // Both calls hand back arrays the caller must free; delete[] on the null user does
        // nothing.
        delete[] name;
        delete[] user;
    }
}

TEST(StepEnergy, AStepThatNeverStartedIsNotAccounted) {
    EnergyDaemon d;
    d.energyLimits(500, 60);
    // At 900 W over 100 s this reading would be rejected with a message, so an empty error text
    // shows that the accounting was skipped.
    EnergyRig r({9e10});
    r.step->insertState(Step::STATE_RUNNING);
    // A start time of 0 marks the step as never started, even though it has been given the running
    // state.
    r.step->started(0);
    d.completeStep(r.ss, Step::STATE_REMOVED);
    EXPECT_EQ("", r.err());
    EXPECT_EQ(0, r.step->stepPowerConsumption());
}
