// The starter's report of failed adapter windows (92) on a real startd: the
// startd logs and answers it, and once the step has freed its windows the
// node's reports offer ib0 without the failed ones.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "RoadNode.h"
#include "job/QvNetworkUsage.h"
#include "job/Task.h"
#include "job/TaskInstance.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700003500;

// Creates the missing parent directories first. The temporary stream closes at the end of the
// statement, so the text is in the file when this returns; an existing file is replaced.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Polls done() every 20 ms, 50 times per second asked for, so 60 seconds means 3000 tries. The
// time spent in done() comes on top, and a condition that turns true during the last sleep still
// gives false.
bool waitUntil(const std::function<bool()>& done, int seconds = 60) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An adapter description with windows 0 to 15. These 16 windows are the "=16" that the test
// expects for ib0 and ib1 before any step runs.
std::string description(int logical) {
    std::string d = "network_id 7\nlogical_id " + std::to_string(logical) +
                    "\nktb_type 32\ndriver ib_ipath\nwindow_size 4096 65536\nmemory 1048576\nwindows";
    for (int i = 0; i < 16; ++i) {
        d += ' ';
        d += std::to_string(i);
    }
    return d + "\nstate READY\n";
}

TEST(SwitchFailureRoad, FailedWindowsOfTheStarterAreLeftOutOfTheNextReports) {
    char tmpl[] = "/tmp/qv-swfail-XXXXXX";
    const std::string work = mkdtemp(tmpl);
    const std::string script = work + "/script", cue = work + "/cue";
    // The two failures are sent while the step is running. wait_file then holds the step before
    // COMPLETED until the test writes the cue, so its end cannot overtake the checks on the
    // failure reports.
    std::ofstream(script) << "status READY 20\nstatus RUNNING 20\nswitch_failure ib0 3,5 20\n"
                             "switch_failure eth0 1 20\nwait_file " + cue + "\nstatus COMPLETED 20\nexit 0 0\n";
    std::string sys;
    // Held by pointer so that the node can be torn down before the work directory with its script
    // and cue is removed.
    auto road = std::make_unique<Road>(
        "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nQUARV_ADMIN = root\n",
        std::vector<std::string>{"QV_STARTER_SCRIPT=" + script}, [&](StartdNode& node) {
            sys = node.root + "/sys";
            fs::create_directories(sys + "/var/run/quarv/ktb");
            fs::create_directory_symlink("/proc", sys + "/proc");
            fs::create_directory_symlink("/dev", sys + "/dev");
            // All three interfaces are up, but only ib0 and ib1 get a window description below.
            for (const char* i : {"eth0", "ib0", "ib1"}) put(sys + "/sys/class/net/" + i + "/operstate", "up\n");
            put(sys + "/var/run/quarv/vnsd/ib0", description(3));
            put(sys + "/var/run/quarv/vnsd/ib1", description(4));
            node.extra_env.push_back("QV_SYSROOT=" + sys);
            node.admin_text = node.name +
                              ": type = machine\n  machine_group = frame1\n  adapters = eth0 agg0\n"
                              "frame1: type = machine_group\n"
                              "eth0: type = adapter\n  adapter_kind = ethernet\n  interface_name = eth0\n"
                              "  network_type = ethernet\n"
                              "agg0: type = adapter\n  adapter_kind = aggregate\n  managed_adapters = ib0 ib1\n"
                              "ib0: type = adapter\n  adapter_kind = switch\n  interface_name = ib0\n"
                              "ib1: type = adapter\n  adapter_kind = switch\n  interface_name = ib1\n";
            std::ofstream(node.root + "/etc/hosts", std::ios::app) << "127.0.0.24 rm24\n";
            node.startManager();
        });
    Road& r = *road;
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    auto manager = [&] { return StartdNode::read(r.node.manager()); };
    // Both adapters must be offered in full before the order goes out; otherwise the later 14
    // would not show a loss of two windows.
    ASSERT_TRUE(waitUntil([&] { return manager().find(" free ib0=16 ib1=16") != std::string::npos; })) << manager();

    const std::string id = "schedd32.160.0";
    TestStep t(id, {"node31"}, 238, Dispatched, 3);
    t.step->endpoints(2);
    ContextList<Node>::cursor_t c = nullptr;
    Node* node = t.step->nodes().next(c);
    auto* master = new Task(Task::MASTER);
    master->addInstance(new TaskInstance(0));
    node->addTask(master);
    auto* task = new Task(Task::OTHER);
    task->numTasks(2);
    for (int i : {0, 1}) task->addInstance(new TaskInstance(i));
    node->addTask(task);
    auto* sw = new QvNetworkUsage;
    // The same network id as in the descriptions of ib0 and ib1, so the step's usage refers to
    // their network.
    sw->setNetworkId(7);
    sw->setSubsystem(QvNetworkUsage::US);
    sw->setProtocols(string("MPI"));
    sw->setInstances(2);
    sw->setAdapterMemory(4096);
    sw->setNetworkType(QvNetworkUsage::SWITCH_NETWORK);
    t.step->addNetworkUsage(sw);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    // The test's own reference spans the send and is given back right after it.
    order->get_ref("test");
    ASSERT_EQ(1, r.send(order, {"node31"}));
    order->rel_ref("test");

    // Each id followed by one blank; answered 0. A plain adapter's report is
    // logged and answered, and changes nothing.
    ASSERT_TRUE(r.logHas("Received Switch Table error ( adapter ib0, windows 3 5 ) from starter.\n")) << r.log();
    ASSERT_TRUE(r.logHas("Received Switch Table error ( adapter eth0, windows 1 ) from starter.\n")) << r.log();
    ASSERT_TRUE(r.starterLogHas("sent switch_failure ib0, answer 0")) << r.starterLogs();
    ASSERT_TRUE(r.starterLogHas("sent switch_failure eth0, answer 0")) << r.starterLogs();
    // Windows 3 and 5 are the step's now; once it has ended and freed its
    // windows, ib0 offers 14, without them.
    const size_t at_end = manager().size();
    std::ofstream(cue) << "go";
    // Not an ASSERT, so the cleanup below also runs when the report does not come.
    EXPECT_TRUE(waitUntil([&] { return manager().find(" free ib0=14 ib1=16", at_end) != std::string::npos; }))
        << manager().substr(at_end) << r.log();
    road.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
}

}  // namespace
