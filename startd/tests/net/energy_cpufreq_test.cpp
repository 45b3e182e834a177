// The coefficient set a running startd gets from its resource manager sets
// the frequency controls of every CPU that has them: the governor and the
// caps go into the cpufreq files of the node's system tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "StartdNode.h"

namespace {

namespace fs = std::filesystem;

struct CpuFiles {
    std::string governor, min, max;
    bool operator==(const CpuFiles&) const = default;
};

std::ostream& operator<<(std::ostream& o, const CpuFiles& f) {
    return o << "{" << f.governor << "|" << f.min << "|" << f.max << "}";
}

const CpuFiles kBefore{"performance\n", "1200000\n", "2400000\n"};

// A node whose tree has four CPUs with frequency controls, one without
// (no cpufreq directory) and an entry that is not a CPU.
struct CpufreqNode {
    std::unique_ptr<StartdNode> node;
    fs::path cpus;
    bool started = false;

    CpufreqNode(int n, int answer) : node(new StartdNode(n)) {
        fs::path sys = node->root + "/sysroot";
        cpus = sys / "sys/devices/system/cpu";
        for (int cpu = 0; cpu < 4; ++cpu) {
            fs::path d = cpus / ("cpu" + std::to_string(cpu)) / "cpufreq";
            fs::create_directories(d);
            std::ofstream(d / "scaling_governor") << kBefore.governor;
            std::ofstream(d / "scaling_min_freq") << kBefore.min;
            std::ofstream(d / "scaling_max_freq") << kBefore.max;
        }
        fs::create_directories(cpus / "cpu4");
        fs::create_directories(cpus / "cpufreq");
        // The energy modules are there, so the startd asks for the set.
        fs::create_directories(sys / "dev/cpu/0");
        std::ofstream(sys / "dev/cpu/0/msr") << "";
        fs::create_directories(sys / "sys/devices/platform/aem.0/subsystem/drivers/ipmi_si");
        node->extra_env.push_back("QV_SYSROOT=" + sys.string());
        started = node->startManager(0, answer);
        node->config_text += "POLLING_FREQUENCY = 1\nSTARTD_DEBUG = 0x100000\n";
        if (started) node->start({"-f", "-c", node->comm()});
    }

    CpuFiles files(int cpu) const {
        fs::path d = cpus / ("cpu" + std::to_string(cpu)) / "cpufreq";
        return {StartdNode::read(d / "scaling_governor"), StartdNode::read(d / "scaling_min_freq"),
                StartdNode::read(d / "scaling_max_freq")};
    }
    std::string log() const { return StartdNode::read(node->log()); }
};

// Waits until every CPU's files read want (bounded).
bool allCpusRead(const CpufreqNode& n, const CpuFiles& want, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        bool all = true;
        for (int cpu = 0; cpu < 4; ++cpu) all = all && n.files(cpu) == want;
        if (all) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The manager's set has 2400000 KHz and 1800000 KHz, the latter with zero
// coefficients: that row is the default frequency and becomes the upper cap,
// not the highest frequency of the set.
TEST(StartdProgram, ACoefficientSetPutsEveryCpuOnDemandUnderTheDefaultFrequency) {
    CpufreqNode enabled(36, 1);
    ASSERT_TRUE(enabled.started) << StartdNode::read(enabled.node->root + "/manager.err");
    ASSERT_TRUE(enabled.node->waitFor(enabled.node->manager(), "cmd 249 route ", 120))
        << StartdNode::read(enabled.node->manager());
    const CpuFiles want{"ondemand\n", "1\n", "1800000\n"};
    EXPECT_TRUE(allCpusRead(enabled, want, 120))
        << enabled.files(0) << enabled.files(1) << enabled.files(2) << enabled.files(3) << enabled.log();
    EXPECT_TRUE(enabled.log().find("The energy function is enabled, default frequency = 1800000 KHz.") !=
                std::string::npos)
        << enabled.log();
    // Only CPUs with frequency controls are touched.
    EXPECT_FALSE(fs::exists(enabled.cpus / "cpu4/cpufreq"));
    EXPECT_TRUE(fs::is_empty(enabled.cpus / "cpufreq"));
    EXPECT_EQ(enabled.node->stop(SIGTERM), 0);
}

// A manager that answers "disabled" sends no set: the files stay as they were.
TEST(StartdProgram, ADisabledAnswerLeavesTheCpuFilesAlone) {
    CpufreqNode disabled(37, 0);
    ASSERT_TRUE(disabled.started) << StartdNode::read(disabled.node->root + "/manager.err");
    ASSERT_TRUE(disabled.node->waitFor(disabled.node->log(), "The energy function is disabled!", 120))
        << disabled.log();
    for (int cpu = 0; cpu < 4; ++cpu) EXPECT_EQ(disabled.files(cpu), kBefore) << "cpu" << cpu;
    EXPECT_EQ(disabled.node->stop(SIGTERM), 0);
}

}  // namespace
