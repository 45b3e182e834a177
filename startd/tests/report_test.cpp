// What the report carries as the node changes, the energy accounting over
// the FVT file, and the order of the evaluations against the machine lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "SysFixture.h"
#include "config/QvMachineGroupInstance.h"
#include "sdo/stream/QvStream.h"
#include "startd/SendContextOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/virt_mem.h"
#include "thread/tests/LogCapture.h"

namespace {

// Runs the node's evaluations against a made-up /proc tree and hand-moved clocks, then decodes the
// outgoing report to see which attributes it carries. A Node installs the files, clocks and local
// machine and restores the process-wide ones at its end, so only one may exist at a time. The
// report tests first evaluate and send a report to use up the pending changes, then alter a file
// or clock, evaluate again and look at what is new. The energy test feeds readings through a file
// in the same way.
struct timeval fake_now {};
void fakeClock(struct timeval* tv) { *tv = fake_now; }
// Separate from fake_now, and Node does not set it back, so it runs on from test to test; only
// differences in it matter.
time_t node_now = 2000000000;
time_t nodeClock() { return node_now; }

// The constructor swaps in the fake clocks and files; the destructor puts the real clocks back
// even when an ASSERT leaves the test early.
struct Node {
    Node() {
        fx.write("proc/meminfo", SysFixture::meminfo(2048000, 1024000));
        fx.write("proc/stat", "swap 0 0\n");
        fx.write("proc/loadavg", "0.50 0.40 0.30 1/1 1\n");
        fx.write("var/run/utmp", "");
        virt_mem_reset();
        virt_mem_clock = fakeClock;
        fake_now = {1000000, 0};
        StartdMachine::clock = nodeClock;
        Startd::clock = nodeClock;
        m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("report-node"));
        // Keeps the machine alive for the fixture; the destructor gives up this reference last,
        // after the local pointer and the group instance are cleared.
        m->get_ref("test");
        StartdMachine::setLocal(m);
        auto* gi = new QvMachineGroupInstance;
        gi->set_name(string("frame1.1"));
        m->set_machine_group_instance(gi);
        auto* p = new QvRunpolicy;
        p->set_max_starters(2);
        m->setCurrentRunpolicy(p);
        m->settings().execute_dir = "/";
        startd.shutting_down = 1;
        Startd::resetEnergyReadings();
    }
    ~Node() {
        StartdMachine::setLocal(nullptr);
        m->set_machine_group_instance(nullptr);
        m->rel_ref("test");
        virt_mem_clock = [](struct timeval* tv) { gettimeofday(tv, nullptr); };
        virt_mem_reset();
        StartdMachine::clock = [] { return ::time(nullptr); };
        Startd::clock = [] { return ::time(nullptr); };
        unsetenv("QV_ENERGY_FVT_FILE");
    }
    // The attribute numbers of the next report; with `into`, its values
    // decoded into that machine by the framework's decoder.
    std::vector<int> report(QvMachine* into = nullptr) {
        // Building the transaction encodes the report, which also uses up the recorded changes: a
        // second call straight after the first finds little to send. Decoding works on a copy of
        // the bytes.
        SendContextOutboundTransaction t(1);
        std::vector<int> out;
        datum d;
        d.dsize = t.data().dsize;
        d.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
        std::memcpy(d.dptr, t.data().dptr, static_cast<size_t>(d.dsize));
        {
            // The inner scope ends the stream before the buffer it reads from is freed.
            QvStream in(&d, XDR_DECODE);
            in.routeFlag(0x4c000014);
            // An element and an integer precede the attributes; they are read only to reach the
            // number and value pairs behind them.
            Element* gi = nullptr;
            Element::route_decode(in, gi);
            Element::discard(gi);
            int type = 0;
            in.route(type);
            // A zero number ends the list, and so does a failed read.
            for (int spec = 0; in.route(spec) && spec != 0;) {
                out.push_back(spec);
                if (into != nullptr) {
                    // After a failed value the position in the stream is unknown, so decoding
                    // stops. The number is already in the result by then.
                    if (!into->decode(static_cast<QV_Specification>(spec), in)) break;
                    continue;
                }
                // Even an unwanted value must be decoded, since that is what moves the stream to
                // the next number.
                Element* e = nullptr;
                if (!Element::route_decode(in, e)) break;
                Element::discard(e);
            }
        }
        std::free(d.dptr);
        return out;
    }
    static bool has(const std::vector<int>& v, int s) { return std::find(v.begin(), v.end(), s) != v.end(); }

    // Members are destroyed in reverse order, so the files outlast the Startd that is built after
    // them.
    SysFixture fx;
    Startd startd{1};
    StartdMachine* m = nullptr;
};

TEST(Report, CarriesWhatChangedAndIdleTimeMovesWithTheClock) {
    Node n;
    n.m->reset();
    n.m->initState();
    n.m->evaluateLoad();
    n.m->setChangeBits();
    ASSERT_GT(n.report().size(), 30u);
    // With nothing evaluated since the full report, only the state is sent again.
    EXPECT_EQ(n.report(), (std::vector<int>{QV_VarStartdState}));

    n.fx.write("proc/meminfo", SysFixture::meminfo(2048000, 512000));
    n.fx.write("proc/loadavg", "3.00 0.40 0.30 1/1 1\n");
    fake_now.tv_sec += 10;
    node_now += 10;
    n.m->evaluateLoad();
    std::vector<int> got = n.report();
    EXPECT_TRUE(Node::has(got, QV_VarFreeRealMemory));
    EXPECT_TRUE(Node::has(got, QV_VarLoadAverage));
    EXPECT_TRUE(Node::has(got, QV_VarKeyboardIdle)) << "the idle time grew with the clock";
    for (int s : {QV_VarArchitecture, QV_VarCpus, QV_VarCustomMetric, QV_VarMachineRunpolicy, QV_VarTotalRealMemory})
        EXPECT_FALSE(Node::has(got, s)) << s;
    // The file counts kilobytes and the machine megabytes: 512000 / 1024 = 500.
    EXPECT_EQ(n.m->free_real_memory(), 500);
    EXPECT_DOUBLE_EQ(n.m->load_average(), 3.0);
}

TEST(Report, TheNextReportAfterATopologyChangeCarriesTheChangedManagers) {
    // Must precede the Node, whose constructor already creates the machine.
    Startd::registerTopology();
    Node n;
    n.fx.numaNode(0, 1024);
    // cpu / 2 pairs the CPUs: 0 and 1 get 0, 2 and 3 get 1. Taking CPU 3 away later leaves CPU 2
    // alone in its pair.
    for (int cpu = 0; cpu < 4; ++cpu) n.fx.cpu(cpu, cpu / 2, 0);
    n.m->reset();
    n.m->initState();
    n.m->set_rset_support_type(0);
    n.m->evaluateConfig();
    n.m->setChangeBits();
    // Called for its effect: it uses up the first changes, so the next report shows only what the
    // second evaluation found.
    n.report();
    n.m->evaluateConfig();
    EXPECT_FALSE(Node::has(n.report(), QV_VarCpuManager)) << "nothing changed";

    // CPU 3 goes offline: all three managers change.
    n.fx.cpu(3, 1, 0, "0");
    n.m->evaluateConfig();
    // A plain QvMachine receives the decoded values, so the checks below see what a receiver would
    // see and not the node's own objects.
    auto* got = new QvMachine();
    got->get_ref("test");
    const std::vector<int> specs = n.report(got);
    for (int s : {QV_VarCpuManager, QV_VarMcmManager, QV_VarPCoreManager}) EXPECT_TRUE(Node::has(specs, s)) << s;
    EXPECT_EQ(string(got->cpuManager()->availCpusBArray()), "0-2");
    ASSERT_EQ(got->mcmManager()->mcms().size(), 1u);
    EXPECT_EQ(got->mcmManager()->mcms().front()->to_string(), "0/0:0-2");
    std::string cores;
    for (QvPCore* c : got->pcoreManager()->cores()) cores += std::string(c->to_string().data()) + " ";
    EXPECT_EQ(cores, "0@0:0-1 10@0:2 ");
    got->rel_ref("test");
    // The allocators are process-wide and would otherwise carry over into later tests. The unary
    // plus turns each lambda into a plain function pointer, giving the list the single element
    // type it needs.
    for (auto* reg : {+[] { CpuManager::registerAlloc(nullptr); }, +[] { McmManager::registerAlloc(nullptr); },
                      +[] { PCoreManager::registerAlloc(nullptr); }, +[] { QvMcm::registerAlloc(nullptr); },
                      +[] { QvPCore::registerAlloc(nullptr); }})
        reg();
}

TEST(Report, ARunningNodeRefreshesFreeMemoryOnlyAtTheReport) {
    Node n;
    n.m->reset();
    n.m->evaluateLoad();
    // One starter in use is what makes the next evaluateConfig call the node Running.
    n.m->getCurrentRunpolicy()->set_starters_inuse(1);
    n.m->evaluateConfig();
    ASSERT_EQ(n.m->startd_state(), "Running");
    n.fx.write("proc/meminfo", SysFixture::meminfo(2048000, 102400));
    fake_now.tv_sec += 10;
    n.m->evaluateLoad();
    // The file now says 102400 kB, yet the value stays at the earlier 1024000 / 1024 = 1000 until
    // memoryRealVirtual brings it to 100.
    EXPECT_EQ(n.m->free_real_memory(), 1000);
    n.m->memoryRealVirtual();
    EXPECT_EQ(n.m->free_real_memory(), 100);
}

TEST(Report, TheCustomMetricRunsBeforeTheMachineLock) {
    Node n;
    std::string mark = n.fx.path("ran");
    // The script leaves an empty marker file as proof that it ran, and its exit status, 4, becomes
    // the metric.
    n.fx.write("metric", "#!/bin/sh\n: > " + mark + "\nexit 4\n");
    chmod(n.fx.path("metric").c_str(), 0755);
    n.m->settings().custom_metric_command = n.fx.path("metric").c_str();
    // Held by this thread while another evaluates: if the marker appears now, the command ran
    // without waiting for the lock.
    n.m->writeLock("test");
    std::thread t([&] { n.m->evaluateConfig(); });
    bool ran = false;
    for (int i = 0; i < 500 && !(ran = std::filesystem::exists(mark)); ++i) usleep(10000);
    EXPECT_TRUE(ran) << "the command waited for the machine lock";
    // Released before the join, because the evaluation needs the lock to finish.
    n.m->unLock("test");
    t.join();
    EXPECT_EQ(n.m->custom_metric(), 4);
    // An empty command leaves the metric as it was.
    n.m->settings().custom_metric_command = "";
    n.m->evaluateConfig();
    EXPECT_EQ(n.m->custom_metric(), 4);
}

TEST(Energy, ReadingsFromTheFvtFile) {
    Node n;
    std::string fvt = n.fx.path("fvt");
    setenv("QV_ENERGY_FVT_FILE", fvt.c_str(), 1);
    // The limit in watts above which a computed power is rejected.
    n.startd.maxNodePower = 1000;
    // Writes the counter, moves the clock and updates once, so advance is the time since the
    // previous reading.
    auto reading = [&](long long microjoules, int advance) {
        n.fx.write("fvt", std::to_string(microjoules) + "\n");
        node_now += advance;
        n.startd.updateEnergy(*n.m);
    };
    {
        LogCapture log(0x1);
        // A counter of zero is treated as no reading and turns the function off.
        reading(0, 0);
        EXPECT_EQ(n.m->energy_aware_enabled(), 0);
        EXPECT_NE(log.take().find("ERROR: The energy function is disabled due to can't get energy consumption.\n"),
                  std::string::npos);
    }
    // Forgets the failed attempt, so the next reading starts a new series.
    Startd::resetEnergyReadings();
    reading(5000000000LL, 0);  // 5000 J
    EXPECT_EQ(n.m->energy_aware_enabled(), 1);
    reading(5100000000LL, 3);  // 3 s: dropped, the reference moves on
    EXPECT_EQ(n.m->energy_aware_enabled(), 1);
    EXPECT_DOUBLE_EQ(n.m->dc_energy(), 0.0);
    {
        LogCapture log(0x1);
        reading(5100000000LL + 100000000000LL, 10);  // 10,000 W: incredible
        EXPECT_EQ(n.m->energy_aware_enabled(), 0);
        EXPECT_NE(log.take().find("ERROR: The energy consumption of the node is incorrect("), std::string::npos);
    }
    // Measured from the rejected reading: 1000 J in 10 s is 100 W. Had the reference stayed at
    // 5100 J, it would be 101000 J in 20 s, or 5050 W, and be rejected again.
    reading(5100000000LL + 100000000000LL + 1000000000LL, 10);  // 100 W
    EXPECT_EQ(n.m->energy_aware_enabled(), 1);

    // With capping: the DC and AC energies of the interval, state 2.
    n.startd.energyCappingThreshold = 0.5;
    n.startd.energyCappingLog = "/var/log/capping";
    reading(5100000000LL + 100000000000LL + 3000000000LL, 10);  // 2000 J in 10 s
    EXPECT_EQ(n.m->energy_aware_enabled(), 2);
    EXPECT_DOUBLE_EQ(n.m->dc_energy(), 2000.0);
    // The conversion takes watts, so the 2000 J are first expressed as 200 W, converted, and
    // multiplied by the 10 s again.
    EXPECT_DOUBLE_EQ(n.m->ac_energy(), 10 * Startd::dc2ac(200.0));
}

}  // namespace
