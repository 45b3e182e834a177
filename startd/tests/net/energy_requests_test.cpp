// The energy coefficient requests of a running startd against the fake
// resource manager, on nodes whose system tree is a fixture.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "StartdNode.h"

namespace {

// Runs five startds side by side, each against its own fake resource manager, and checks how often
// each asks for the energy coefficients and what it makes of the answer. An EnergyNode lays out
// the fixture tree, the environment and the manager's answer, then launches the startd; the test
// reads the startd's log and the manager's record. It waits for the expected lines first, then
// sleeps through further ticks, and counts the requests last, so that a surplus request has had
// time to arrive.
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct EnergyNode {
    std::unique_ptr<StartdNode> node;
    // The tree, the environment, the manager and the configuration are in place before
    // node->start, since the startd is launched with them. A manager that fails to start leaves
    // started false, which the test asserts before it waits for anything.
    EnergyNode(int n, bool modules, int answer, bool fvt) : node(new StartdNode(n)) {
        namespace fs = std::filesystem;
        fs::path sys = node->root + "/sysroot";
        fs::create_directories(sys / "sys/devices/system/cpu/cpu0/cpufreq");
        if (modules) {
            fs::create_directories(sys / "dev/cpu/0");
            std::ofstream(sys / "dev/cpu/0/msr") << "";
            fs::create_directories(sys / "sys/devices/platform/aem.0/subsystem/drivers/ipmi_si");
        }
        node->extra_env.push_back("QV_SYSROOT=" + sys.string());
        if (fvt) {
            node->write("etc/fvt", "energy_uj 1000\ncurrent_frequency 1800000\n");
            node->extra_env.push_back("QUARV_ENERGY_INPUT_FILE=" + node->root + "/etc/fvt");
        }
        started = node->startManager(0, answer);
        node->config_text += "POLLING_FREQUENCY = 1\nSTARTD_DEBUG = 0x100000\n";
        node->start({"-f", "-c", node->comm()});
    }
    bool started = false;
    std::string log() const { return StartdNode::read(node->log()); }
    std::string manager() const { return StartdNode::read(node->manager()); }
};

// Runs the nodes side by side for the real ticks.
TEST(StartdProgram, EnergyCoefficientRequests) {
    EnergyNode undecided(31, true, -1, false);
    EnergyNode disabled(32, true, 0, false);
    EnergyNode enabled(33, true, 1, false);
    EnergyNode no_modules(34, false, -1, false);
    EnergyNode fvt(35, false, -1, true);
    for (EnergyNode* n : {&undecided, &disabled, &enabled, &no_modules, &fvt}) ASSERT_TRUE(n->started);

    const std::string request = "cmd 249 route 0x4c0000f9";
    EXPECT_TRUE(undecided.node->waitFor(undecided.node->manager(), request, 20));
    EXPECT_TRUE(disabled.node->waitFor(disabled.node->log(), "The energy function is disabled!", 20))
        << disabled.log();
    EXPECT_TRUE(enabled.node->waitFor(enabled.node->log(),
                                      "The energy function is enabled, default frequency = 1800000 KHz.", 20))
        << enabled.log();
    EXPECT_TRUE(no_modules.node->waitFor(
        no_modules.node->log(), "WARN: The energy function is disabled because of can't load kernel module.\n"));
    EXPECT_TRUE(fvt.node->waitFor(fvt.node->log(), "[FVT] WARN: Can't load the energy module, enable FVT testing mode.\n"));
    // Ten ticks and a few more.
    sleep(14);
    // The undecided answer of -1 is followed by another request on a later tick, but only up to
    // ten: fourteen more seconds at one tick a second leave room for an eleventh, which would fail
    // here. An answer of 0 or 1 ends the asking after one request.
    EXPECT_EQ(countOf(undecided.manager(), request), 10) << undecided.manager();
    EXPECT_EQ(countOf(disabled.manager(), request), 1) << disabled.manager();
    EXPECT_EQ(countOf(enabled.manager(), request), 1) << enabled.manager();
    EXPECT_EQ(countOf(no_modules.manager(), request), 0);
    EXPECT_EQ(countOf(fvt.manager(), request), 0);
    std::string cpu0 = enabled.node->root + "/sysroot/sys/devices/system/cpu/cpu0/cpufreq/";
    // The fixture made only the empty cpufreq directory, so these files exist only if the startd
    // wrote them.
    EXPECT_EQ(StartdNode::read(cpu0 + "scaling_governor"), "ondemand\n");
    EXPECT_EQ(StartdNode::read(cpu0 + "scaling_min_freq"), "1\n");
    EXPECT_EQ(StartdNode::read(cpu0 + "scaling_max_freq"), "1800000\n");
    for (EnergyNode* n : {&undecided, &disabled, &enabled, &no_modules, &fvt}) EXPECT_EQ(n->node->stop(SIGTERM), 0);
}

}  // namespace
