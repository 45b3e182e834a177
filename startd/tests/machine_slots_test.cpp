// The starter table over the configured local machine: the run policy read
// from the configuration (its corrected prestarted starters, its classes,
// START and maximum starters) is what the table counts and decides on.
#include <gtest/gtest.h>

#include <string>

#include "config/QvConfigReader.h"
#include "config/QvRunpolicy.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/tests/RecordingStep.h"
#include "thread/tests/LogCapture.h"

namespace {

const std::string adminText = "node23: type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
const std::string baseConfig = "ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\n";

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// A startd whose local machine is built from this configuration.
class ConfiguredNode {
public:
    explicit ConfiguredNode(const std::string& extra) {
        files.admin(adminText);
        files.config(baseConfig + extra);
        HostResolver::setLocalName("node23");
        QvConfigReader::install();
        s = std::make_unique<Startd>(1);
        s->verification_needed = false;
        s->handleSighup();
        // No report may clear the change marks under the test.
        s->cancelAllTimers();
        LogCapture log(D_ALWAYS);
        s->init_local_machine();
        startup_log = log.take();
    }
    ~ConfiguredNode() {
        s->cancelAllTimers();
        s.reset();
        StartdMachine::setLocal(nullptr);
        QvConfigReader::reset();
        HostResolver::setLocalName(nullptr);
    }
    QvRunpolicy* policy() { return StartdMachine::local()->getCurrentRunpolicy(); }

    ConfigFiles files;
    std::unique_ptr<Startd> s;
    std::string startup_log;
};

TEST(ConfiguredStarters, PrestartedValueIsCorrectedAtStartUp) {
    const struct {
        const char* config;
        int want;
        const char* text;
    } cases[] = {
        {"MAX_STARTERS = 3\nPRESTARTED_STARTERS = -1\n", 1,
         "Prestarted_starters value can't be negative( -1). The default(1) is used.\n"},
        {"MAX_STARTERS = 2\nDSTG_MAX_STARTERS = 1\nPRESTARTED_STARTERS = 9\n", 3,
         "Prestarted_Starters value( 9) can't be more the Max_Starters( 2) and Dstg_Max_Starters(1). "
         "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(3).\n"},
        {"MAX_STARTERS = 2\nDSTG_MAX_STARTERS = 1\nPRESTARTED_STARTERS = 3\n", 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ConfiguredNode n(c.config);
        ASSERT_NE(StartdMachine::local(), nullptr);
        EXPECT_EQ(n.policy()->prestarted_starters(), c.want);
        // The prestarted pool reads its target through the table's slots.
        EXPECT_EQ(n.s->machine_slots.prestartedStarters(), c.want);
        EXPECT_TRUE(n.policy()->changeBits().isSet(QV_VarPreStartedStartersPerMachine));
        if (c.text)
            EXPECT_TRUE(has(n.startup_log, c.text)) << n.startup_log;
        else
            EXPECT_FALSE(has(n.startup_log, "Prestarted_")) << n.startup_log;
    }
}

TEST(ConfiguredStarters, TheTableCountsOnTheMachinesRunPolicy) {
    ConfiguredNode n("MAX_STARTERS = 3\nDSTG_MAX_STARTERS = 2\nCLASS = small(1)\n");
    StarterTable& t = n.s->Starters;
    QvRunpolicy* p = n.policy();
    QvRunclass* small = p->get_runclass(string("small"));
    ASSERT_NE(small, nullptr);
    CallLog calls;
    HeldStep a(&calls, "node23.1.0", 1, 2), made(&calls, "node23.2.0", 2, 1), dstg(&calls, "node23.3.0", 3, 2);
    a.step->className(string("small"));
    made.step->className(string("made"));
    dstg.step->getStepVars().flags(0x1000);

    LogCapture log(0x100000);
    StartdMachine::local()->resetChangeBits();
    t.addEntry(a.step);
    t.addEntry(made.step);
    t.addEntry(dstg.step);
    EXPECT_EQ(p->starters_inuse(), 3);
    EXPECT_EQ(p->dstg_starters_inuse(), 2);
    EXPECT_EQ(small->starters_inuse(), 2);
    ASSERT_EQ(small->step_list().size(), 1);
    EXPECT_EQ(small->step_list()[0], string("node23.1.0"));
    // Marked for the next report on the machine and its policy.
    EXPECT_TRUE(StartdMachine::local()->changeBitIsSet(QV_VarMachineRunpolicy));
    EXPECT_TRUE(p->changeBits().isSet(QV_VarRunpolicyStartersInuse));
    EXPECT_TRUE(small->changeBits().isSet(QV_VarRunclassStepListNew));
    std::string text = log.take();
    EXPECT_TRUE(has(text, "The max_starters  are (3) and the starters in use are (3).\n")) << text;
    EXPECT_TRUE(has(text, "The dstg_max_starters are (2) and the dstg_starters in use are (2).\n")) << text;
    // The configured maximum is reached: the machine reports itself busy.
    string state;
    StartdMachine::local()->getStateInfo(state);
    EXPECT_EQ(state, "Busy");

    // A class the configuration does not name lives in the policy while used.
    QvRunclass* extra = p->get_runclass(string("made"));
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->flags(), QvRunclass::RunclassDefunct);
    EXPECT_EQ(extra->max_jobs(), 0);
    t.removeEntry(made.step);
    EXPECT_EQ(p->get_runclass(string("made")), nullptr);
    t.removeEntry(a.step);
    t.removeEntry(dstg.step);
    EXPECT_EQ(p->starters_inuse(), 0);
    EXPECT_EQ(p->dstg_starters_inuse(), 0);
    EXPECT_EQ(small->step_list().size(), 0);
}

TEST(ConfiguredStarters, StartDecisionsFollowTheConfiguredClassesAndStart) {
    const struct {
        const char* config;
        const char* cls;
        int want;
    } cases[] = {
        {"CLASS = small(1)\n", "small", 0},
        {"CLASS = small(1)\n", "large", 4},
        {"CLASS = small(1)\nSTART = F\n", "small", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.cls);
        ConfiguredNode n(c.config);
        CallLog calls;
        HeldStep h(&calls, "node23.4.0");
        h.step->className(string(c.cls));
        EXPECT_EQ(n.s->Starters.start_job_request(h.step), c.want);
    }
}

}  // namespace
