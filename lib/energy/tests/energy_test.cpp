// Coefficient sets on the wire and their default-frequency rule, the CPU
// frequency files under the system prefix, the test input file, the energy
// counter and the AC conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "energy/EnergyUsage.h"
#include "energy/QvCoEfficients.h"
#include "energy/QvEnergyTag.h"
#include "energy/QvEnergyUtil.h"
#include "sdo/stream/QvStream.h"
#include "util/SysRoot.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
}

// A fixture tree with cpufreq directories for two CPUs, used as the prefix.
struct Tree {
    fs::path root;
    explicit Tree(int cpus = 2) {
        char tmpl[] = "/tmp/energy-tree-XXXXXX";
        root = mkdtemp(tmpl);
        for (int i = 0; i < cpus; ++i) fs::create_directories(cpu(i));
        fs::create_directories(root / "sys/devices/system/cpu/cpufreq");  // not a CPU
        SysRoot::set(root.c_str());
    }
    ~Tree() {
        SysRoot::set(nullptr);
        QvEnergyUtil::setTestInput(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path cpu(int i) const { return root / ("sys/devices/system/cpu/cpu" + std::to_string(i)) / "cpufreq"; }
};

TEST(QvCoEfficients, TravelsAsASelfDescribingObject) {
    QvCoEfficients set;
    set.addRow(2400000, 1.5, 2.5, 3.5, 0.25, 0.5, 0.75);
    set.addRow(1200000, 0, 0, 0, 0, 0, 0);
    datum d{};
    {
        QvStream out(&d, XDR_ENCODE);
        Element* e = &set;
        ASSERT_TRUE(out.route(e));
        out.endofrecord(TRUE);
    }
    QvStream in(&d, XDR_DECODE);
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    auto* back = dynamic_cast<QvCoEfficients*>(got);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->rows(), 2);
    EXPECT_EQ(back->frequencies[0], 2400000);
    EXPECT_DOUBLE_EQ(back->c[0], 3.5);
    EXPECT_DOUBLE_EQ(back->f[0], 0.75);
    EXPECT_EQ(back->firstZeroRowFrequency(), 1200000);
    Element::discard(back);
    std::free(d.dptr);
}

// Every field of a tag comes back, the five lists in their order, and texts
// with a quote or no characters at all stay as they were.
TEST(QvEnergyTag, TravelsAsASelfDescribingObject) {
    QvEnergyTag tag("it's", "alice");
    tag.userId = 1001;
    tag.jobStepId = "";
    tag.lastUsedTime = int64_t{1} << 33;  // past 2038
    tag.addFrequency(2400000, 260.5, 0.0, 100, 0.0);
    tag.addFrequency(1200000, 140.25, -0.15, 150, 0.5);
    datum d{};
    {
        QvStream out(&d, XDR_ENCODE);
        Element* e = &tag;
        ASSERT_TRUE(out.route(e));
        out.endofrecord(TRUE);
    }
    QvStream in(&d, XDR_DECODE);
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    auto* back = dynamic_cast<QvEnergyTag*>(got);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->tagName, "it's");
    EXPECT_EQ(back->userName, "alice");
    EXPECT_EQ(back->fullName(), "alice.it's");
    EXPECT_EQ(back->userId, 1001);
    EXPECT_EQ(back->jobStepId, "");
    EXPECT_EQ(back->lastUsedTime, int64_t{1} << 33);
    EXPECT_EQ(back->frequencies, (std::vector<int>{2400000, 1200000}));
    EXPECT_EQ(back->powers, (std::vector<double>{260.5, 140.25}));
    EXPECT_EQ(back->savings, (std::vector<double>{0.0, -0.15}));
    EXPECT_EQ(back->times, (std::vector<int>{100, 150}));
    EXPECT_EQ(back->degradations, (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(back->indexOfFrequency(1200000), 1);
    Element::discard(back);
    std::free(d.dptr);
}

TEST(QvCoEfficients, FirstRowWithAllCoefficientsBelowTheThreshold) {
    const struct {
        double row0[6];
        double row1[6];
        int want;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, 1000},
        {{0, 0, 0, 0, 0, 1e-6}, {0, 0, 0, 0, 0, 9.9e-7}, 2000},
        // Every row has a coefficient of 1e-6 or more: none qualifies.
        {{1e-6, 0, 0, 0, 0, 0}, {0, 0, 0, 2, 0, 0}, -1},
        // Negative coefficients are below the threshold too.
        {{-1, -1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 1000},
    };
    for (const auto& c : cases) {
        QvCoEfficients set;
        set.addRow(1000, c.row0[0], c.row0[1], c.row0[2], c.row0[3], c.row0[4], c.row0[5]);
        set.addRow(2000, c.row1[0], c.row1[1], c.row1[2], c.row1[3], c.row1[4], c.row1[5]);
        EXPECT_EQ(set.firstZeroRowFrequency(), c.want);
    }
    // A ragged set is read only as far as all seven vectors go.
    QvCoEfficients ragged;
    ragged.addRow(1000, 1, 1, 1, 1, 1, 1);
    ragged.frequencies.insert(2000);
    EXPECT_EQ(ragged.rows(), 1);
    EXPECT_EQ(ragged.firstZeroRowFrequency(), -1);
    QvCoEfficients empty;
    EXPECT_EQ(empty.firstZeroRowFrequency(), -1);
}

TEST(QvEnergyUtil, GovernorsAndCapsGoToEveryCpuUnderThePrefix) {
    Tree t;
    EXPECT_EQ(QvEnergyUtil::get_node_threads(), 2);
    EXPECT_EQ(QvEnergyUtil::set_all_cpu_governors("ondemand"), 2);
    EXPECT_EQ(QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MIN, 1), 2);
    EXPECT_EQ(QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MAX, 2000000), 2);
    for (int i : {0, 1}) {
        EXPECT_EQ(slurp(t.cpu(i) / "scaling_governor"), "ondemand\n");
        EXPECT_EQ(slurp(t.cpu(i) / "scaling_min_freq"), "1\n");
        EXPECT_EQ(slurp(t.cpu(i) / "scaling_max_freq"), "2000000\n");
    }
    EXPECT_EQ(QvEnergyUtil::set_all_cpu_freqs_cap(7, 1), -1);
    EXPECT_EQ(QvEnergyUtil::set_all_cpu_governors(nullptr), -1);
}

TEST(QvEnergyUtil, ReadsFrequenciesFromTheSystemFilesOrTheTestFile) {
    Tree t;
    put(t.cpu(0) / "scaling_available_frequencies", "2400000 2000000 1600000 \n");
    put(t.cpu(0) / "scaling_cur_freq", "2000000\n");
    put(t.cpu(1) / "scaling_available_frequencies", "2400000 junk\n");
    SimpleVector<int> list;
    ASSERT_EQ(QvEnergyUtil::get_available_freqs(list, 0), 3);
    EXPECT_EQ(list[2], 1600000);
    EXPECT_EQ(QvEnergyUtil::get_available_freqs(list, 1), -1);
    EXPECT_EQ(QvEnergyUtil::get_available_freqs(list, 5), -1);
    EXPECT_EQ(QvEnergyUtil::get_current_frequency(0), 2000000);
    EXPECT_EQ(QvEnergyUtil::get_current_frequency(1), -1);

    fs::path input = t.root / "fvt";
    put(input, "# test readings\nenergy_uj 5000000\navailable_frequencies 1800000\t1500000\ncurrent_frequency 1500000\n");
    QvEnergyUtil::setTestInput(input.c_str());
    ASSERT_EQ(QvEnergyUtil::get_available_freqs(list, 0), 2);
    EXPECT_EQ(list[0], 1800000);
    EXPECT_EQ(QvEnergyUtil::get_current_frequency(3), 1500000);
    enrusage ru;
    ASSERT_EQ(getearusage(&ru), 0);
    EXPECT_EQ(ru.energy1_input, 5000000ul);

    put(input, "current_frequency abc\nenergy_uj -4\n");
    EXPECT_EQ(QvEnergyUtil::get_current_frequency(0), -1);
    EXPECT_EQ(QvEnergyUtil::get_available_freqs(list, 0), -1);
    EXPECT_EQ(getearusage(&ru), -1);
    EXPECT_EQ(ru.energy1_input, 0ul);
}

TEST(EnergyUsage, CounterUnderThePrefixAndTheAcConversion) {
    Tree t;
    enrusage ru;
    EXPECT_EQ(getearusage(&ru), -1);
    put(t.root / "sys/devices/platform/aem.0/energy1_input", "123456789\n");
    put(t.root / "sys/devices/platform/aem.0/power_cap", "350\n");
    ASSERT_EQ(getearusage(&ru), 0);
    EXPECT_EQ(ru.energy1_input, 123456789ul);
    EXPECT_EQ(ru.power_cap, 350ul);
    EXPECT_EQ(ru.temp1_input, 0ul);
    EXPECT_EQ(getearusage(nullptr), -1);

    EXPECT_DOUBLE_EQ(dc2ac(90.0), 100.0);
    EXPECT_DOUBLE_EQ(dc2ac(0.0), 0.0);
    EXPECT_DOUBLE_EQ(dc2ac(-5.0), 0.0);
}

}  // namespace
