// A step's usage at its end, the node's energy and the hardware counters
// while it ran, and the node's frequency for energy-aware steps (the fixture
// cpufreq files and the test input file of the energy readings).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "energy/QvEnergyUtil.h"
#include "fwork/HostResolver.h"
#include "job/DispatchUsage.h"
#include "job/tests/MemoryWire.h"
#include "sdo/TypeRegistry.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// A missing file reads as an empty string. expectCaps relies on this to check that a file was not
// written.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent directories and replaces any earlier content, so a test can rewrite the
// readings between the start and the end of a step.
void put(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    // The frequency program is started directly, so the script needs its execute permission.
    if (executable) chmod(p.c_str(), 0755);
}

// A step as the energy functions see it: its node usage is the test's, its
// frequency the running frequency it carries.
class EnergyStep : public StartdStep {
public:
    EnergyStep() {
        id(string("node1.7.0"));
        // The step's status pointer is aimed at a member of this class, so tests can read the
        // results from own_status directly.
        status(&own_status);
        auto* du = new DispatchUsage;
        dispatchUsage(du);
        // A frequency in kHz, the unit of the cpufreq files. Tests that need another value
        // overwrite it.
        runningFrequency(2000000);
    }
    // The member own_status is destroyed before the base class destructor runs. Clearing the
    // pointer here keeps the base from reaching a dead object.
    ~EnergyStep() override { status(nullptr); }
    int sharing = NOT_SHARED;
    int sharingType() override { return sharing; }
    Status own_status;
};

// Two CPUs with cpufreq directories under the prefix, the test input file of
// the readings, and a fixed clock.
struct Node {
    fs::path root;
    fs::path input;
    time_t (*saved_clock)() = nullptr;
    // Static so that the capture-free clock function can read it. Time stands still at 1000000,
    // which makes elapsed times exact: a start at now - 4 gives 4 seconds.
    static inline time_t now = 1000000;
    Node() {
        char tmpl[] = "/tmp/startd-step-energy-XXXXXX";
        root = mkdtemp(tmpl);
        // The cpufreq directories are created empty. A governor or cap file found in them later
        // was therefore written by the code under test.
        for (int i = 0; i < 2; ++i) fs::create_directories(cpu(i));
        // From here system paths are looked up under the temporary root, so the machine's real CPU
        // settings are not touched.
        SysRoot::set(root.c_str());
        input = root / "fvt";
        put(input, "energy_uj 0\ncurrent_frequency 1200000\n");
        QvEnergyUtil::setTestInput(input.c_str());
        saved_clock = StartdStep::clock;
        StartdStep::clock = [] { return now; };
    }
    ~Node() {
        // Three global settings are put back before the directory they refer to is removed, so
        // that none is left pointing into it.
        StartdStep::clock = saved_clock;
        QvEnergyUtil::setTestInput(nullptr);
        SysRoot::set(nullptr);
        std::error_code ec;
        // The error code overload reports a failure without throwing, which matters inside a
        // destructor.
        fs::remove_all(root, ec);
    }
    fs::path cpu(int i) const { return root / ("sys/devices/system/cpu/cpu" + std::to_string(i)) / "cpufreq"; }
    // Every CPU's governor and caps, or "" where a file is missing.
    void expectCaps(const std::string& governor, int min, int max) const {
        // An empty governor or a negative number means that the file must be missing. Otherwise
        // the content must match exactly, with the newline: 1800000 is expected as "1800000\n".
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("cpu" + std::to_string(i));
            EXPECT_EQ(slurp(cpu(i) / "scaling_governor"), governor.empty() ? "" : governor + "\n");
            EXPECT_EQ(slurp(cpu(i) / "scaling_min_freq"), min < 0 ? "" : std::to_string(min) + "\n");
            EXPECT_EQ(slurp(cpu(i) / "scaling_max_freq"), max < 0 ? "" : std::to_string(max) + "\n");
        }
    }
    void clearCaps() const {
        for (int i = 0; i < 2; ++i)
            for (const char* f : {"scaling_governor", "scaling_min_freq", "scaling_max_freq"}) fs::remove(cpu(i) / f);
    }
};

struct Times {
    long long sec, usec;
};

// Sets the user and system times and leaves the other fields alone. The marker goes into the whole
// seconds of the system time; callers pass 0 where none is needed.
void setUser(Rusage& r, Times t, long long marker) {
    r.usage().ru_utime = {t.sec, t.usec};
    r.usage().ru_stime = {marker, 0};
}

TEST(StepUsage, BestUsageOfSnapshotFinalAndCumulative) {
    // Each source's starter usage carries a marker in its system time, so
    // the table shows that the step's and the starter's usage move together.
    const struct {
        const char* what;
        bool snapshot;
        Times snap, final_, cumulative;
        Times want;
        // 1 stands for the snapshot, 2 for the final usage and 3 for the cumulative one. It names
        // the source that should win.
        long long want_marker;
    } cases[] = {
        {"final above cumulative", false, {0, 0}, {5, 0}, {3, 0}, {5, 0}, 2},
        {"cumulative above final", false, {0, 0}, {2, 0}, {3, 0}, {3, 0}, 3},
        {"equal: the final is kept", false, {0, 0}, {3, 0}, {3, 0}, {3, 0}, 2},
        {"snapshot above the final usage", true, {7, 0}, {2, 0}, {3, 0}, {7, 0}, 1},
        {"snapshot above by microseconds", true, {7, 500000}, {7, 400000}, {1, 0}, {7, 500000}, 1},
        {"snapshot below the final usage", true, {1, 0}, {2, 0}, {0, 0}, {2, 0}, 2},
        {"cumulative above the snapshot", true, {4, 0}, {2, 0}, {9, 0}, {9, 0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnergyStep s;
        DispatchUsage* du = s.dispatchUsage();
        // The snapshot copies what the usage object holds at that moment, so it has to be saved
        // before the final values overwrite them below.
        if (c.snapshot) {
            setUser(du->stepRusage(), c.snap, 0);
            setUser(du->starterRusage(), {0, 0}, 1);
            s.save_usage();
        }
        setUser(du->stepRusage(), c.final_, 0);
        setUser(du->starterRusage(), {0, 0}, 2);
        setUser(s.stepUsageCumulative(), c.cumulative, 0);
        setUser(s.starterUsageCumulative(), {0, 0}, 3);
        // Picks the source with the highest user time, down to microseconds: 7.5 s in the snapshot
        // beats 7.4 s at the end. On a tie of 3 s the final usage is kept, which its marker 2
        // shows.
        s.set_best_usage();
        // Both the final and the cumulative usage end up with the winner's values, so later
        // readers of either see the same numbers.
        for (Rusage* r : {&du->stepRusage(), &s.stepUsageCumulative()}) {
            EXPECT_EQ(r->usage().ru_utime.tv_sec, c.want.sec);
            EXPECT_EQ(r->usage().ru_utime.tv_usec, c.want.usec);
        }
        EXPECT_EQ(du->starterRusage().usage().ru_stime.tv_sec, c.want_marker);
        EXPECT_EQ(s.starterUsageCumulative().usage().ru_stime.tv_sec, c.want_marker);
    }
}

TEST(StepUsage, SnapshotIsMadeOnceAndKeepsNoEvents) {
    EnergyStep s;
    DispatchUsage* du = s.dispatchUsage();
    EXPECT_EQ(s.usageSnapshot(), nullptr);
    // Adds one event, so that the zero event count of the snapshot means events are left out and
    // not that there were none.
    du->update_usage(1, string("started"), nullptr, nullptr, false);
    setUser(du->stepRusage(), {4, 10}, 0);
    setUser(du->starterRusage(), {1, 20}, 5);
    s.save_usage();
    DispatchUsage* snap = s.usageSnapshot();
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->eventCount(), 0);
    EXPECT_EQ(snap->stepRusage().usage(), du->stepRusage().usage());
    EXPECT_EQ(snap->starterRusage().usage(), du->starterRusage().usage());
    setUser(du->stepRusage(), {6, 0}, 0);
    // A second save refreshes the existing snapshot in place. The pointer stays the same and the
    // user time goes from 4 to 6 seconds, so holders of the pointer see the new values.
    s.save_usage();
    EXPECT_EQ(s.usageSnapshot(), snap);
    EXPECT_EQ(snap->stepRusage().usage().ru_utime.tv_sec, 6);
}

TEST(StepCounters, DerivedValues) {
    const struct {
        const char* what;
        int elapse;
        double instructions, cycles, memory, flops;
        // For the four-second row: cycles per instruction 1.6e10 / 8e9 = 2, instructions 8e9 / 4 s
        // = 2 billion a second, flops 4e9 / 4 s = 1 billion a second, and memory 2e9 / 4 s = 0.5
        // GB/s.
        double cpi, gips, gflops, read_bw;
    } cases[] = {
        {"under a second", 0, 8e9, 1.6e10, 2e9, 4e9, 0, 0, 0, 0},
        {"negative elapse", -3, 8e9, 1.6e10, 2e9, 4e9, 0, 0, 0, 0},
        {"no instructions", 4, 0, 1.6e10, 2e9, 4e9, 0, 0, 0, 0},
        {"instructions at the bound", 4, 1e-6, 1.6e10, 2e9, 4e9, 0, 0, 0, 0},
        {"four seconds", 4, 8e9, 1.6e10, 2e9, 4e9, 2, 2, 1, 0.5},
        {"one second", 1, 1e9, 5e8, 0, 0, 0.5, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnergyStep s;
        s.elapseTime(c.elapse);
        // The counts are set directly as differences, so no counter is read here. With an elapsed
        // time under one second, or no more than 1e-6 instructions, the derived values stay 0 and
        // nothing is divided by zero.
        s.counterDifferences(c.instructions, c.cycles, c.memory, c.flops);
        LogCapture log(D_FULLDEBUG | D_DISPLAY | D_ALWAYS);
        s.cal_gips_gbs();
        EXPECT_DOUBLE_EQ(s.cpiValue(), c.cpi);
        EXPECT_DOUBLE_EQ(s.gips(), c.gips);
        EXPECT_DOUBLE_EQ(s.gflopsValue(), c.gflops);
        EXPECT_DOUBLE_EQ(s.readBandwidth(), c.read_bw);
        // Nothing is written-counted: GB/s is the read bandwidth.
        EXPECT_DOUBLE_EQ(s.writeBandwidth(), 0);
        // With the write bandwidth at 0, the total must equal the read part, including in the rows
        // where both are 0.
        EXPECT_DOUBLE_EQ(s.gbsValue(), s.readBandwidth());
        std::string text = log.take();
        EXPECT_TRUE(has(text, "CORE peroformance counters:\n    UNHALTED_CORE_CYCLES    = ")) << text;
        char want[128];
        std::snprintf(want, sizeof want, "\nelapse_time = %d, cpu threads = %d, default freq = %d\n\n", c.elapse, 0,
                      0);
        EXPECT_TRUE(has(text, want)) << text;
        // The results are logged even when they were not computed. Rows with too short a time
        // print zeros.
        std::snprintf(want, sizeof want, "gips = %f, gbs = %f\n", c.gips, c.read_bw);
        EXPECT_TRUE(has(text, want)) << text;
    }
}

TEST(StepCounters, PrintsSeventeenLines) {
    EnergyStep s;
    hwrusage h{};
    unsigned long long* f = &h.cycles;
    // Gives each of the 17 counters its own value from 100 up, so a line that printed the wrong
    // field would show.
    for (int i = 0; i < 17; ++i) f[i] = 100 + static_cast<unsigned long long>(i);
    // Replaces the 116 set by the loop with the largest unsigned 64-bit value. Printed as a signed
    // number it would come out as -1.
    h.tstamp = 18446744073709551615ull;
    LogCapture log(D_FULLDEBUG | D_DISPLAY);
    s.printHPMCounters(&h);
    EXPECT_EQ(log.take(),
              "              CPU Cycles: 100\n"
              "        CPU instructions: 101\n"
              "     Branch instructions: 102\n"
              "           Branch misses: 103\n"
              "        Cache references: 104\n"
              "            Cache misses: 105\n"
              "              Bus cycles: 106\n"
              "Memory bytes transferred: 107\n"
              "   Net bytes transferred: 108\n"
              "                   Flops: 109\n"
              "       Inlet temperature: 110\n"
              "         L2 transactions: 111\n"
              "      L1D all references: 112\n"
              "             DRAM Energy: 113\n"
              "         Packages Energy: 114\n"
              "            Cores Energy: 115\n"
              "   Time stamped (unused): 18446744073709551615\n");
}

// Sets the readings taken at a step's start by hand, then checks what set_energy_data makes of
// them at its end: the energy used, the counter rates and the node's frequency being put back.
TEST(StepEnergy, EndOfStepEnergyCountersAndFrequency) {
    const struct {
        const char* what;
        // Above 0 the step asked for hardware counters. With 0 the instruction line in the input
        // must be ignored and the rates stay 0.
        int hpm;
        const char* end_counters;
        double gips, cpi, gbs;
        // The log line expected after the counter reading, with its result in brackets. A null
        // pointer means that no reading may take place.
        const char* after_reading;
    } cases[] = {
        {"no counters asked for", 0, "hw_instructions 9000000000\n", 0, 0, 0, nullptr},
        {"counters", 1,
         "hw_instructions 9000000000\nhw_cycles 18000000000\nhw_membytes_xferred 4000000000\nhw_flops 0\n", 2, 2,
         1, "get the hardware counters for 4242 (0)\n"},
        // The failed reading stands as it is: the cycles it could not read
        // count nothing, the instructions it read count.
        {"a counter read that fails", 1, "hw_instructions 9000000000\nhw_cycles junk\n", 2, 0, 0,
         "get the hardware counters for 4242 (-1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        Startd d{1};
        d.default_frequency = 1800000;
        EnergyStep s;
        s.pid(4242);
        s.HPM(c.hpm);
        s.startEnergy().energy1_input = 1000;
        // Four seconds before the fixed clock, which gives the elapsed time of 4 checked below.
        s.energyStartTime(Node::now - 4);
        hwrusage& start = s.startCounters();
        start.instructions = 1000000000;
        start.cycles = 2000000000;
        // Replaces the start readings by the end readings. Energy comes to 6000 - 1000 = 5000. For
        // the counters row, instructions are 9e9 - 1e9 = 8e9 and cycles 18e9 - 2e9 = 16e9, which
        // gives 2 cycles per instruction.
        put(n.input, std::string("energy_uj 6000\n") + c.end_counters);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        s.set_energy_data();
        std::string text = log.take();
        EXPECT_DOUBLE_EQ(s.stepPowerConsumption(), 5000);
        // The consumption is also copied to the status object, next to the counter rates checked
        // below.
        EXPECT_DOUBLE_EQ(s.own_status.getPowerConsumption(), 5000);
        EXPECT_EQ(s.elapseTime(), 4);
        EXPECT_TRUE(has(text, "energy = 5000.00, e2 = 6000, e1 = 1000\n")) << text;
        EXPECT_TRUE(has(text, "start time = 999996, now = 1000000, elapse time = 4\n")) << text;
        // 8e9 instructions in 4 seconds make 2 billion a second. The row with the failed read gets
        // the same 2, since its instruction count was read before the bad cycles line.
        EXPECT_DOUBLE_EQ(s.own_status.getHWGIPS(), c.gips);
        EXPECT_DOUBLE_EQ(s.own_status.getHWCPI(), c.cpi);
        EXPECT_DOUBLE_EQ(s.own_status.getHWGBS(), c.gbs);
        EXPECT_DOUBLE_EQ(s.own_status.getHWGFLOPS(), 0);
        if (c.after_reading) {
            EXPECT_TRUE(has(text, c.after_reading)) << text;
        } else {
            EXPECT_FALSE(has(text, "hardware counters")) << text;
        }
        EXPECT_TRUE(has(text, "Set cpu governor to ondemand, max frequency to default 1800000 khz.\n")) << text;
        // Whatever the step ran with, the node is left with the ondemand governor, a lowest
        // frequency of 1 and the startd's default as its highest.
        n.expectCaps("ondemand", 1, 1800000);
    }
}

// A configuration naming the frequency program, read as the startd reads it.
struct Config {
    ConfigFiles files;
    // An empty program or a timeout of 0 leaves the keyword out of the file altogether, so the
    // reader sees it as not configured.
    explicit Config(const std::string& program, int timeout = 0) {
        std::string text = "ADMIN_FILE = Quarv_admin\n";
        if (!program.empty()) text += "ENERGY_FREQUENCY_PROGRAM = " + program + "\n";
        if (timeout > 0) text += "ENERGY_FREQUENCY_PROGRAM_TIMEOUT = " + std::to_string(timeout) + "\n";
        files.config(text);
        files.admin("node1: type = machine\n");
        // The name has to match the machine in the administration file, and it is set before the
        // configuration is read.
        HostResolver::setLocalName("node1");
        QvConfigReader::install();
        QvConfig cfg;
        EXPECT_EQ(QvConfigReader::read(cfg), 1);
    }
    // The configuration and the local host name are global, so both are reset for the next row or
    // test.
    ~Config() {
        QvConfigReader::reset();
        HostResolver::setLocalName(nullptr);
    }
};

TEST(StepEnergy, FrequencyFromTheProgram) {
    const char* failed = "Failed to set frequency by the external program, set default frequency by default.\n";
    const struct {
        const char* what;
        // Each script first writes the tag variable into a file next to itself, which lets the
        // test see what the program received. What it then prints is its answer.
        std::string script;  // the program's body after "#!/bin/sh"
        std::string args;
        int timeout;
        // The cap expected on the node: the program's answer when it is usable, otherwise the
        // startd's default of 1800000.
        int max;
        bool fails;
        // Separate from fails on purpose. A program that prints 2200000 and then hangs is killed
        // after a second, yet its answer counts.
        bool killed;
    } cases[] = {
        {"prints a frequency", "echo \"$QVENERGYTAGINFO\" > \"$0.tag\"\necho 2400000\n", "", 0, 2400000, false,
         false},
        {"prints nothing", "echo \"$QVENERGYTAGINFO\" > \"$0.tag\"\n", "", 0, 1800000, true, false},
        {"prints 0", "echo \"$QVENERGYTAGINFO\" > \"$0.tag\"\necho 0\n", "", 0, 1800000, true, false},
        {"prints junk", "echo \"$QVENERGYTAGINFO\" > \"$0.tag\"\necho fast\n", "", 0, 1800000, true, false},
        // Split at blanks, no shell: the words arrive as they are.
        {"arguments", "echo \"$QVENERGYTAGINFO\" > \"$0.tag\"\necho \"$2\"\n", " one 2000000 $HOME", 0, 2000000,
         false, false},
        {"hangs before it answers", "echo \"$QVENERGYTAGINFO\" > \"$0.tag\"\nexec sleep 1000\n", "", 1, 1800000,
         true, true},
        {"answers and hangs", "echo \"$QVENERGYTAGINFO\" > \"$0.tag\"\necho 2200000\nexec sleep 1000\n", "", 1,
         2200000, false, true},
    };
    // The tag holds a semicolon, a command and a $(...) expression. If a shell ever read it, the
    // file named here would appear and the saved tag would differ.
    const std::string tag = "alice.tag1; touch /tmp/never-made-by-a-tag $(id)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        fs::path program = n.root / "bin/freq";
        put(program, "#!/bin/sh\n" + c.script, true);
        // The arguments are part of the configured value. For " one 2000000 $HOME" the script
        // prints its second word, 2000000, and $HOME is passed on as plain text.
        Config cfg(program.string() + c.args, c.timeout);
        Startd d{1};
        d.default_frequency = 1800000;
        EnergyStep s;
        s.getStepVars().energyPolicyTag = string(tag.c_str());
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        s.set_freq_by_ext_progam();
        std::string text = log.take();
        EXPECT_TRUE(has(text, "cmd_buf: " + program.string() + c.args + ".\n")) << text;
        // Compares in both directions: the message must be there when the program failed and
        // absent when it did not.
        EXPECT_EQ(has(text, failed), c.fails) << text;
        EXPECT_EQ(has(text, "did not end within 1 seconds and is killed.\n"), c.killed) << text;
        // The current frequency is read from the input file, which the caps do not change. That is
        // why it is 1200000 both before and after the setting.
        EXPECT_TRUE(has(text, "Current freq = 1200000, need to set node max frequency to " + std::to_string(c.max) +
                                  ".\n"))
            << text;
        EXPECT_TRUE(has(text, "After set, current freq = 1200000.\n")) << text;
        n.expectCaps("ondemand", 1, c.max);
        // The tag reached the program's environment only.
        EXPECT_EQ(slurp(program.string() + ".tag"), tag + "\n");
        // Proves that the command inside the tag was not run.
        EXPECT_FALSE(fs::exists("/tmp/never-made-by-a-tag"));
    }
}

TEST(StepEnergy, ProgramThatCannotStartGivesTheDefault) {
    Node n;
    // The configured path is never created, so the program cannot be started at all.
    Config cfg((n.root / "bin/missing").string());
    Startd d{1};
    // Differs from the 1800000 used by the other tests, so the cap checked below can only come
    // from this object.
    d.default_frequency = 1600000;
    EnergyStep s;
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    s.set_freq_by_ext_progam();
    std::string text = log.take();
    EXPECT_TRUE(has(text, "Failed to set frequency by the external program, set default frequency by default.\n"))
        << text;
    n.expectCaps("ondemand", 1, 1600000);
}

TEST(StepEnergy, StartReadings) {
    const struct {
        const char* what;
        int flags;
        int sharing;
        bool program;
        int hpm;
        // A positive value is the frequency chosen for the step. 0 means that none was chosen, and
        // -1 that it is left to the node's own program.
        int running;  // the step's running frequency
        // Readings need both the energy flag and a node that is not shared at all. NOT_SHARED_STEP
        // is not enough, since energy is measured for the whole node.
        bool read;
        int max;  // -1: no caps written
    } cases[] = {
        {"energy off", 0, StartdStep::NOT_SHARED, true, 1, 2000000, false, -1},
        {"shared node", Step::FLAG_ENERGY_ON, StartdStep::SHARED, true, 1, 2000000, false, -1},
        {"step not shared", Step::FLAG_ENERGY_ON, StartdStep::NOT_SHARED_STEP, true, 1, 2000000, false, -1},
        {"step frequency", Step::FLAG_ENERGY_ON, StartdStep::NOT_SHARED, false, 0, 2000000, true, 2000000},
        {"another step frequency", Step::FLAG_ENERGY_ON, StartdStep::NOT_SHARED, false, 0, 2200000, true, 2200000},
        {"no frequency chosen: the default", Step::FLAG_ENERGY_ON, StartdStep::NOT_SHARED, false, 0, 0, true,
         1800000},
        {"left to a program this node lacks: the default", Step::FLAG_ENERGY_ON, StartdStep::NOT_SHARED, false, 0,
         -1, true, 1800000},
        {"program", Step::FLAG_ENERGY_ON, StartdStep::NOT_SHARED, true, 1, -1, true, 2600000},
        {"first run ignores the program", Step::FLAG_ENERGY_ON | Step::FLAG_ENERGY_FIRSTTIMERUN,
         StartdStep::NOT_SHARED, true, 1, 2000000, true, 2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        fs::path program = n.root / "bin/freq";
        // The script exists in every row and answers 2600000. Whether it is used depends on the
        // configuration and the step's flags alone.
        put(program, "#!/bin/sh\necho 2600000\n", true);
        // An empty name leaves the program out of the configuration. A step with running frequency
        // -1 then falls back to the default of 1800000.
        Config cfg(c.program ? program.string() : "");
        Startd d{1};
        d.default_frequency = 1800000;
        put(n.input, "energy_uj 777\nhw_instructions 55\nhw_cycles 66\ncurrent_frequency 1200000\n");
        EnergyStep s;
        s.energyFlags(c.flags);
        s.sharing = c.sharing;
        s.HPM(c.hpm);
        s.runningFrequency(c.running);
        s.pid(4343);
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_DISPLAY);
        // Takes the start readings and caps the node. A configured program decides the frequency,
        // except on a first run, where the step's own 2000000 is used instead of the program's
        // 2600000.
        s.startEnergyReadings();
        std::string text = log.take();
        if (c.max < 0) {
            // No cpufreq file may have been written: a step that does not qualify leaves the
            // node's frequency as it is.
            n.expectCaps("", -1, -1);
        } else {
            n.expectCaps("ondemand", 1, c.max);
        }
        EXPECT_EQ(s.startEnergy().energy1_input, c.read ? 777u : 0u);
        // The start time stays 0 when nothing was read, which tells such a step apart from one
        // that has been measured.
        EXPECT_EQ(s.energyStartTime(), c.read ? Node::now : 0);
        EXPECT_EQ(has(text, "current energy = 777\n"), c.read) << text;
        // Counters are collected only when energy is read and the step also asked for them. The
        // rows with a shared node ask for them and still get none.
        const bool counters = c.read && c.hpm > 0;
        EXPECT_EQ(s.startCounters().instructions, counters ? 55u : 0u);
        EXPECT_EQ(s.startCounters().cycles, counters ? 66u : 0u);
        EXPECT_EQ(has(text, "start to collect hardware counters for 4343 (0)\n"), counters) << text;
        EXPECT_EQ(has(text, "        CPU instructions: 55\n"), counters) << text;
    }
}

// The step as the schedd sends it: the startd's step decoded from it caps
// the node at the running frequency the schedd chose, and reads its node
// usage from it.
TEST(StepEnergy, TheFrequencyTheScheddChoseCapsTheNode) {
    // Registers the startd's own step class, so that decoding creates a StartdStep. It has to come
    // before the first round trip, or the cast below would give null.
    StartdStep::install();
    const struct {
        const char* what;
        int sharing;
        int running;
        int max;  // -1: no caps written
    } cases[] = {
        {"chosen frequency", Step::NOT_SHARED, 2300000, 2300000},
        {"left to the nodes, none here", Step::NOT_SHARED, -1, 1800000},
        {"no node usage sent: shared", Step::SHARING_UNSET, 2300000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        // No frequency program is configured, so the cap can come only from the decoded step or
        // from the startd's default.
        Config cfg("");
        Startd d{1};
        d.default_frequency = 1800000;
        Step* sent = new Step;
        sent->get_ref("test");
        sent->id(string("node1.8.0"));
        sent->energyFlags(Step::FLAG_ENERGY_ON);
        sent->sharingType(c.sharing);
        sent->runningFrequency(c.running);
        // Sends the step through encoding and decoding. The object that comes back is a new one,
        // holding just what was transmitted.
        Element* got = modeltest::roundTrip(sent);
        // The sent step is released before the checks, which then rest on the decoded copy alone.
        sent->rel_ref("test");
        auto* s = dynamic_cast<StartdStep*>(got);
        // Stops the row before the pointer is used if the decoded object is of another class.
        ASSERT_NE(s, nullptr);
        s->get_ref("test");
        // The value must arrive unchanged, including -1, which has to keep its sign to be
        // recognised as left to the node.
        EXPECT_EQ(s->runningFrequency(), c.running);
        s->startEnergyReadings();
        if (c.max < 0) {
            // With the node usage unset the step counts as shared, so its 2300000 is not applied
            // although energy is switched on.
            n.expectCaps("", -1, -1);
        } else {
            n.expectCaps("ondemand", 1, c.max);
        }
        // Releases the reference taken after the cast, so each row frees its own decoded step.
        s->rel_ref("test");
    }
}

}  // namespace
