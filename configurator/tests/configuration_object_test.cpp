// The configurator's configuration object in process: what config() sets
// up, and the change bits a refresh leaves on the machines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/QvMachine.h"
#include "configurator/Configurator.h"
#include "configurator/QvCfgMachine.h"
#include "configurator/QvConfigToShm.h"
#include "configurator/tests/RefreshFixture.h"
#include "fwork/HostResolver.h"
#include "fwork/QvSingleNetProcess.h"

namespace {

// The test drives a Configurator inside its own process, so the environment variable and the local
// host name are state shared with whatever test runs next; TearDown undoes both.
class ConfigurationObject : public cfgtest::RefreshFixture {
protected:
    void SetUp() override {
        cfgtest::RefreshFixture::SetUp();
        setenv("QV_MASTER_CFG", box.master_file.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_MASTER_CFG");
        HostResolver::setLocalName(nullptr);
    }
};

TEST_F(ConfigurationObject, ConfigMakesTheObjectAndARefreshMarksTheLocalMachine) {
    // Set before the Configurator exists, so that the run takes itself for rd1 whatever the real
    // host is called. That makes rd1 the local machine below and rd2 the other one.
    HostResolver::setLocalName("rd1");
    Configurator c;
    char arg0[] = "Quarv_configurator";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(c.initialize(1, argv), 0);
    ASSERT_EQ(c.config(), 0);
    QvConfigToShm* cfg = c.configuration();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(QvSingleNetProcess::theConfig, cfg);
    ASSERT_NE(cfg->masterConfig(), nullptr);
    EXPECT_EQ(cfg->datum_list.size(), 9);
    // After config() alone the nine entries exist but hold no data.
    for (int i = 0; i < cfg->datum_list.size(); ++i) EXPECT_EQ(cfg->datum_list[i].dptr, nullptr);
    // Once config() has run, asking for a new name must yield the configurator's own machine type,
    // not a plain QvMachine.
    EXPECT_NE(dynamic_cast<QvCfgMachine*>(QvMachine::get_machine("made_here")), nullptr);

    ASSERT_EQ(c.refreshShm(), 0);
    EXPECT_EQ(modeOf(box.generation(1)), 0744);
    // These bits must be set on rd1 and clear on rd2; the local_only ones are checked on rd1
    // alone.
    const QV_Specification moved[] = {QV_VarMachineLevel, QV_VarAlias, QV_VarNQSDirectory};
    const QV_Specification local_only[] = {QV_VarScheddRunning, QV_VarStartdRunning};
    QvMachine* local = QvMachine::find_machine("rd1");
    QvMachine* other = QvMachine::find_machine("rd2");
    ASSERT_NE(local, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(dynamic_cast<QvCfgMachine*>(other), nullptr);
    for (QV_Specification s : moved) {
        EXPECT_TRUE(local->changeBits().isSet(s)) << s;
        EXPECT_FALSE(other->changeBits().isSet(s)) << s;
    }
    for (QV_Specification s : local_only) EXPECT_TRUE(local->changeBits().isSet(s)) << s;
    // Gives back the references that came with the two find_machine calls.
    local->rel_ref(nullptr);
    other->rel_ref(nullptr);
}

}  // namespace
