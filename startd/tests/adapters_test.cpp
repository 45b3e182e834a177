// The node's switch adapters against fixture trees: the services daemon's
// descriptions and interface states, the switch evaluation's change marks,
// the bad-adapter list with its references, the switch-table error's
// action, mail and drain, recovery, the dynamic adapter check, the number
// of networks, and the adapter lists of the reports (20 and 120).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "SysFixture.h"
#include "config/QvAdapterConfig.h"
#include "config/QvAdapterEvents.h"
#include "config/QvConfigReadLock.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvSwitchAdapter.h"
#include "fwork/KTB.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/SendAllAdaptersOutboundTransaction.h"
#include "startd/SendContextOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// A file that cannot be opened gives an empty string, not an exception, so a caller sees a missing
// file as a failed comparison.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the text of one description file, one key to a line; windows and sizes are lists
// separated by blanks. The keys stand in a fixed order with windows and state last, and the
// truncation case relies on that: with the defaults the first four lines take 52 characters, so a
// cut after 60 ends inside the window_size key and loses both windows and state.
std::string description(const std::string& windows, const std::string& state = "READY", long long memory = 1048576,
                        const std::string& sizes = "4096 65536", int nwid = 7) {
    std::string d = "network_id ";
    d += std::to_string(nwid);
    d += "\nlogical_id 3\nktb_type 32\ndriver mlx4_0\nwindow_size ";
    d += sizes;
    d += "\nmemory ";
    d += std::to_string(memory);
    d += "\nwindows ";
    d += windows;
    d += "\nstate ";
    d += state;
    d += "\n";
    return d;
}

// A local machine with an ethernet adapter and an aggregate of two switch
// adapters, its descriptions and interfaces in the fixture.
struct Node {
    // Lays out the fixture files before the machine and its adapters exist, so the first
    // evaluation finds a healthy node: interfaces up, four windows on both switch adapters, state
    // READY. The reference taken here is given back in the destructor under the same label.
    explicit Node(bool aggregate = true) {
        fx.write("sys/class/net/eth0/operstate", "up\n");
        fx.write("sys/class/net/ib0/operstate", "up\n");
        fx.write("sys/class/net/ib1/operstate", "up\n");
        fx.write("var/run/quarv/vnsd/ib0", description("0 1 2 3"));
        fx.write("var/run/quarv/vnsd/ib1", description("0 1 2 3"));
        m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("adapter-node"));
        m->get_ref("test");
        StartdMachine::setLocal(m);
        auto* gi = new QvMachineGroupInstance;
        gi->set_name(string("frame1.1"));
        m->set_machine_group_instance(gi);
        auto* eth = new QvAdapter("eth0");
        eth->setInterfaceName(string("eth0"));
        eth->setNetworkType(string("ethernet"));
        m->addAdapter(eth);
        ib0 = new QvSwitchAdapter("ib0");
        ib1 = new QvSwitchAdapter("ib1");
        if (aggregate) {
            auto* agg = new QvAggregateAdapter("agg0");
            agg->managedAdapters().add(ib0);
            agg->managedAdapters().add(ib1);
            m->addAdapter(agg);
        } else {
            // Without the aggregate the same two switch adapters belong to the machine directly;
            // the network count test uses this form.
            m->addAdapter(ib0);
            m->addAdapter(ib1);
        }
        startd.shutting_down = 1;
        // The harvest is kept outside the Node, so it is dropped here as well as in the
        // destructor. Otherwise the first check of a test would be compared with the adapters of
        // an earlier Node.
        QvAdapterConfig::forgetHarvest();
    }
    ~Node() {
        // The order matters: pending adapter events are finished while the machine and the startd
        // still exist, then the machine stops being the local one, and its reference goes last.
        // The members are destroyed only after this body, the startd before the fixture.
        QvAdapterEvents::flush();
        StartdMachine::setLocal(nullptr);
        m->set_machine_group_instance(nullptr);
        m->rel_ref("test");
        QvAdapterConfig::forgetHarvest();
    }
    // Refreshes the adapters and waits for the daemon's calls they caused.
    void evaluate() {
        m->evaluateSwitch();
        // Without the flush a test could look at the bad-adapter list before the refresh had
        // reached it.
        QvAdapterEvents::flush();
    }
    bool adapterListMarked() { return m->changeBits().isSet(QV_VarAdapterList); }

    // Declared before the startd on purpose of lifetime: members are built in this order and
    // destroyed in reverse, so the fixture is there for the whole life of the startd.
    SysFixture fx;
    Startd startd{1};
    // The machine is held by the reference named "test". The two adapter pointers below are only
    // borrowed for the tests' use; Node never deletes them.
    StartdMachine* m = nullptr;
    QvSwitchAdapter* ib0 = nullptr;
    QvSwitchAdapter* ib1 = nullptr;
};

// Runs one table of texts through the same file. A bad description must be refused as a whole,
// without handing over the part that could be read.
TEST(SwitchAdapters, DescriptionsAreReadWholeOrNotAtAll) {
    SysFixture fx;
    const struct {
        const char* what;
        std::string text;
        int result;
        // Compared only for a READ result; in the BAD rows the 0 has no effect.
        int windows;
    } cases[] = {
        {"complete", description("0 1 2 3"), VnsdDescription::READ, 4},
        {"a comment and an unknown key skipped", description("0 1") + "# note\ncolour blue\n", VnsdDescription::READ, 2},
        {"a junk windows line skipped, none left", "network_id 1\nwindows 1 x\nstate READY\n", VnsdDescription::BAD, 0},
        {"a duplicate window", "network_id 1\nwindows 1 1\nstate READY\n", VnsdDescription::BAD, 0},
        {"a negative window", "network_id 1\nwindows -1\nstate READY\n", VnsdDescription::BAD, 0},
        {"a number not whole", "network_id 1x\nwindows 1\nstate READY\n", VnsdDescription::BAD, 0},
        {"cut short", description("0 1 2 3").substr(0, 60), VnsdDescription::BAD, 0},
        {"no state", "network_id 1\nwindows 1\n", VnsdDescription::BAD, 0},
        {"an unknown state", "network_id 1\nwindows 1\nstate HAPPY\n", VnsdDescription::BAD, 0},
        {"too large", std::string(VnsdDescription::MaxBytes + 1, '#') + "\n", VnsdDescription::BAD, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx.write("var/run/quarv/vnsd/ib0", c.text);
        VnsdDescription d;
        // A window number that no case contains. If it is still the only entry after a BAD result,
        // the reader did not write into the caller's description.
        d.windows = {99};
        string msg;
        EXPECT_EQ(VnsdDescription::read(string("ib0"), d, msg), c.result) << msg.data();
        if (c.result == VnsdDescription::READ) {
            EXPECT_EQ(static_cast<int>(d.windows.size()), c.windows);
        } else {
            EXPECT_EQ(d.windows, std::vector<int>{99}) << "left untouched";
        }
    }
    std::string many = "network_id 1\nstate READY\nwindows";
    // The loop includes MaxWindows itself, so the line holds MaxWindows + 1 different ids, one
    // above the cap. They are all distinct, so the refusal cannot come from the duplicate check.
    for (int i = 0; i <= VnsdDescription::MaxWindows; ++i) {
        many += " ";
        many += std::to_string(i);
    }
    many += "\n";
    fx.write("var/run/quarv/vnsd/ib0", many);
    VnsdDescription d;
    string msg;
    EXPECT_EQ(VnsdDescription::read(string("ib0"), d, msg), VnsdDescription::BAD) << "more windows than the cap";
    // Names that are empty or would lead to another place in the tree are refused by the name
    // check and also by read() itself, even though a file for ib0 exists at this point.
    for (const char* name : {"", ".", "..", "a/b", "../ib0"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(plainAdapterName(string(name)));
        EXPECT_EQ(VnsdDescription::read(string(name), d, msg), VnsdDescription::BAD);
    }
    fx.remove("var/run/quarv/vnsd/ib0");
    // This remove takes away a directory only when it is empty, so the description file has to go
    // first. A missing directory is reported as NO_DAEMON, which differs from the BAD of an
    // unusable description.
    std::filesystem::remove(fx.path("var/run/quarv/vnsd"));
    EXPECT_EQ(VnsdDescription::read(string("ib0"), d, msg), VnsdDescription::NO_DAEMON);
}

// An interface without an operstate file counts as unconfigured, not as down, and a name with a
// path in it gets the same answer.
TEST(SwitchAdapters, InterfaceStateComesFromOperstate) {
    SysFixture fx;
    fx.write("sys/class/net/eth0/operstate", "up\n");
    fx.write("sys/class/net/eth1/operstate", "down\n");
    EXPECT_EQ(interfaceOperState(string("eth0")), ADAPTER_STATUS_GOOD);
    EXPECT_EQ(interfaceOperState(string("eth1")), ADAPTER_STATUS_DOWN);
    EXPECT_EQ(interfaceOperState(string("eth9")), ADAPTER_STATUS_UNCONFIG);
    EXPECT_EQ(interfaceOperState(string("../eth0")), ADAPTER_STATUS_UNCONFIG);
}

// Each case gets its own Node. The first evaluation sets the baseline and the marks are cleared
// after it, so a mark seen at the end comes from the second evaluation.
TEST(SwitchAdapters, EvaluationMarksTheAdapterListOnlyWhenSomethingChanged) {
    const struct {
        const char* what;
        std::string description;
        bool take_window;
        bool marked;
    } cases[] = {
        {"nothing changed", description("0 1 2 3"), false, false},
        {"a new window", description("0 1 2 3 4"), false, true},
        {"window sizes", description("0 1 2 3", "READY", 1048576, "4096 131072"), false, true},
        {"memory", description("0 1 2 3", "READY", 2097152), false, true},
        // Windows taken by a step between two evaluations are no refresh.
        {"a window taken before", description("0 1 2 3"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        n.evaluate();
        n.m->resetChangeBits();
        n.fx.write("var/run/quarv/vnsd/ib0", c.description);
        // The window is taken after the baseline and the description is rewritten with the same
        // content, so the only difference is in use, not in configuration.
        if (c.take_window) {
            ASSERT_EQ(n.ib0->windowIds().take(), 0);
        }
        n.evaluate();
        EXPECT_EQ(n.adapterListMarked(), c.marked);
    }
    // A failed refresh logs its reason and marks nothing for the adapter.
    Node n;
    n.evaluate();
    n.m->resetChangeBits();
    // This text has no state line. The refresh fails and the connection state becomes unknown
    // although the interface is still up, yet the adapter list must stay unmarked.
    n.fx.write("var/run/quarv/vnsd/ib0", "network_id 7\nwindows 0 1\n");
    LogCapture log(D_ALWAYS);
    n.evaluate();
    EXPECT_FALSE(n.adapterListMarked());
    EXPECT_NE(log.take().find("The description of adapter ib0 lacks network_id, windows or state.\n"),
              std::string::npos);
    EXPECT_EQ(n.ib0->adapterConnectionStateValue(), ADAPTER_STATUS_UNKNOWN);
}

// The bad list holds one reference to an adapter however often its failure is reported, and
// recovery gives exactly that one back. The count is therefore taken first and compared as before
// + 1, then as before.
TEST(SwitchAdapters, FailureIsListedOnceWithOneReferenceAndRecoveryResumes) {
    Node n;
    n.startd.resume_on_adapter_recovery = 1;
    const int before = n.ib0->display_ref();
    n.startd.swtblErrorReported = 1;  // no action, mail or drain here
    n.startd.adapterFailure(n.ib0);
    n.startd.adapterFailure(n.ib0);
    EXPECT_EQ(Startd::get_bad_adapters_size(), 1);
    EXPECT_EQ(n.ib0->display_ref(), before + 1);
    // Cleared by hand so that the recovery of ib1 below is what sets it.
    n.startd._adapter_windows_changed = false;

    // Drained for the error: recovering an adapter that is not bad still
    // marks the windows; the node resumes only once none is bad.
    n.startd.Starters.setGlobalState(StarterTable::DRAINING | StarterTable::SWTBL_DRAINED | StarterTable::DRAINED);
    n.startd.adapterRecovery(n.ib1);
    EXPECT_TRUE(n.startd._adapter_windows_changed);
    // ib0 is still on the bad list, so the drain bits stay; they are gone only after its own
    // recovery empties the list.
    EXPECT_NE(n.startd.Starters.getGlobalStateInfo(), 0u);
    n.startd.adapterRecovery(n.ib0);
    EXPECT_EQ(Startd::get_bad_adapters_size(), 0);
    EXPECT_EQ(n.ib0->display_ref(), before);
    EXPECT_EQ(n.startd.Starters.getGlobalStateInfo(), 0u);
    // A null adapter is ignored and adds no entry.
    n.startd.adapterFailure(nullptr);
    EXPECT_EQ(Startd::get_bad_adapters_size(), 0);
}

// The test never calls adapterFailure or adapterRecovery itself: a change of operstate alone, with
// the description still READY, must lead from the evaluation to the bad list and back.
TEST(SwitchAdapters, TheLayerReportsAnAdapterThatIsNoLongerReady) {
    Node n;
    n.startd.resume_on_adapter_recovery = 1;
    n.startd.swtblErrorReported = 1;
    n.evaluate();
    EXPECT_EQ(Startd::get_bad_adapters_size(), 0);
    n.fx.write("sys/class/net/ib1/operstate", "down\n");
    n.evaluate();
    EXPECT_EQ(Startd::get_bad_adapters_size(), 1);
    EXPECT_TRUE(n.startd.isBadAdapter(n.ib1));
    EXPECT_EQ(n.ib1->adapterConnectionStateValue(), ADAPTER_STATUS_DOWN);
    n.fx.write("sys/class/net/ib1/operstate", "up\n");
    n.evaluate();
    EXPECT_EQ(Startd::get_bad_adapters_size(), 0);
    EXPECT_EQ(n.ib1->adapterConnectionStateValue(), ADAPTER_STATUS_GOOD);
}

TEST(SwitchAdapters, ReviewAfterReconfigurationDropsAdaptersNoLongerConfigured) {
    {
        // The only bad adapter left the configuration: its bad windows are
        // forgotten and the node resumes.
        Node n;
        n.startd.resume_on_adapter_recovery = 1;
        n.startd.swtblErrorReported = 1;
        n.evaluate();
        // Gives ib0 a bad window besides its place on the bad list, so the review has two things
        // to forget; badCount() must fall to 0 as well.
        n.ib0->windowIds().markBad(2);
        n.startd.adapterFailure(n.ib0);
        n.startd.Starters.setGlobalState(StarterTable::DRAINING | StarterTable::SWTBL_DRAINED | StarterTable::DRAINED);
        // The adapters were set up under the earlier count, so after this step the review treats
        // ib0 as no longer configured. The second block leaves the counter alone, and there ib0
        // stays listed.
        ++QvConfig::global_config_count;
        n.startd.reviewWindows();
        EXPECT_EQ(Startd::get_bad_adapters_size(), 0);
        EXPECT_EQ(n.ib0->windowIds().badCount(), 0);
        EXPECT_EQ(n.startd.Starters.getGlobalStateInfo(), 0u);
    }
    {
        // It stays: the error handling runs without an adapter (no mail),
        // and a handled error before means nothing at all.
        Node n;
        std::string marker = n.fx.path("action-ran");
        // The action is a shell command that leaves a file, so the file's existence tells whether
        // the action ran.
        n.startd.actionOnSwitchTableError = ("touch " + marker).c_str();
        n.startd.swtblErrorReported = 1;
        n.startd.adapterFailure(n.ib0);
        n.startd.reviewWindows();
        EXPECT_EQ(Startd::get_bad_adapters_size(), 1);
        EXPECT_FALSE(std::filesystem::exists(marker));
        // With the flag back at 0 the same review does run the action. The marker is looked for
        // directly afterwards, so the action has to be finished when reviewWindows() returns.
        n.startd.swtblErrorReported = 0;
        LogCapture log(D_DAEMON | D_ALWAYS);
        n.startd.reviewWindows();
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(log.take().find("Reporting Switch Table failure"), std::string::npos) << "no mail";
    }
}

// Starts at -1, a value that differs from the expected code 1, so an exit hook that was never
// called is noticed.
std::atomic<int> exits{-1};
// Replaces the thread start: it never runs the function it is given and returns -11, the number
// expected in the log message.
int refuseThread(void (*)()) { return -11; }
// Replaces the exit: it keeps the code and returns, so the test process lives on to check it.
void recordExit(int code) { exits = code; }

TEST(SwitchAdapters, SwitchTableErrorRunsTheActionOnceAndDrainsOnItsOwnThread) {
    Node n;
    std::string marker = n.fx.path("action-count");
    // Appending, unlike touch, counts the runs: two runs would leave two lines, so the content
    // "x\n" means exactly one.
    n.startd.actionOnSwitchTableError = ("echo x >> " + marker).c_str();
    n.startd.drainOnSwitchTableError = true;
    // Without the recovery setting the drain does not wait for a bad adapter.
    n.startd.resume_on_adapter_recovery = 0;
    LogCapture log(D_ALWAYS | D_DAEMON);
    n.startd.handleSWTBLerror(n.ib0);
    n.startd.handleSWTBLerror(n.ib0);
    EXPECT_EQ(slurp(marker), "x\n") << "the action ran once";
    std::string text = log.take();
    EXPECT_NE(text.find("Executing action_on_switch_table_error: \"echo x >> " + marker + "\"\n"), std::string::npos);
    // When the first and the last match are at the same place, the text does not occur twice.
    EXPECT_EQ(text.find("Reporting Switch Table failure"), text.rfind("Reporting Switch Table failure"))
        << "one mail";
    {
        // The drain runs on its own thread, so it is joined before the state bits are read; the
        // handle is only touched under its lock.
        std::lock_guard<std::mutex> g(n.startd.swtbl_drain_lock);
        if (n.startd.swtbl_drain_thread.joinable()) n.startd.swtbl_drain_thread.join();
    }
    EXPECT_EQ(n.startd.Starters.getGlobalStateInfo(),
              StarterTable::DRAINING | StarterTable::SWTBL_DRAINED | StarterTable::DRAINED);

    // The drain thread cannot start: the message and exit code 1.
    auto* saved_start = Startd::swtblThreadStart;
    auto* saved_exit = Startd::swtblExit;
    // Both hooks are static and shared by all tests of the process. They are put back before the
    // results are checked.
    Startd::swtblThreadStart = refuseThread;
    Startd::swtblExit = recordExit;
    // The two calls above left the error marked as reported; without the reset this call would not
    // get as far as starting a drain.
    n.startd.swtblErrorReported = 0;
    n.startd.actionOnSwitchTableError = "";
    n.startd.handleSWTBLerror(nullptr);
    Startd::swtblThreadStart = saved_start;
    Startd::swtblExit = saved_exit;
    EXPECT_EQ(exits.load(), 1);
    EXPECT_NE(log.take().find("Can't start new thread to drain startd. rc = -11\n"), std::string::npos);
}

TEST(SwitchAdapters, VnsdFailureMailsOncePerRunAndReconfiguresTheAdapters) {
    Node n;
    LogCapture log(D_ALWAYS | D_HEARTBEAT | D_DAEMON);
    // The check is called with the configuration read lock held by the caller, as in the threaded
    // test further down.
    auto check = [&] {
        CONFIG_READ_LOCK(Startd::configLock());
        n.startd.checkReconfigAdapters();
        CONFIG_RELEASE_LOCK(Startd::configLock());
    };
    check();  // the first harvest
    EXPECT_EQ(n.startd.sendVNSDErrorMailonce, 0);
    // Removes the directory and not just the descriptions, which is what makes this a daemon
    // failure and not a bad adapter file.
    std::filesystem::remove_all(n.fx.path("var/run/quarv/vnsd"));
    check();
    check();
    std::string text = log.take();
    EXPECT_EQ(n.startd.sendVNSDErrorMailonce, 1);
    // Counts the places where the text starts; the search goes on one character after the last
    // match.
    auto count = [](const std::string& t, const std::string& what) {
        size_t k = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++k;
        return k;
    };
    EXPECT_EQ(count(text, "VNSD failure detected.\n"), 2u);
    EXPECT_EQ(count(text, "Reporting VNSD failure to administrators."), 1u) << "one mail for the run";
    EXPECT_EQ(count(text, "Preparing to dynamic reconfig for adapter changes for"), 2u);
    // The shorter text is also part of the "Preparing to" line, so it matches both lines of a
    // check: two checks times two lines make 4.
    EXPECT_EQ(count(text, "dynamic reconfig for adapter changes for"), 4u) << "both lines each time";
    EXPECT_EQ(n.ib0->adapterConnectionStateValue(), ADAPTER_STATUS_VNSDAPI);
    // The request for a reconfiguration does not stay set once the check has dealt with it.
    EXPECT_EQ(n.startd.get_reconfig_adapters(), 0);

    // Back: a change without the failure re-arms the mail.
    n.fx.write("var/run/quarv/vnsd/ib0", description("0 1 2 3"));
    n.fx.write("var/run/quarv/vnsd/ib1", description("0 1 2 3"));
    check();
    EXPECT_EQ(n.startd.sendVNSDErrorMailonce, 0);
    // No change at all leaves the counter as it was.
    n.startd.sendVNSDErrorMailonce = 1;
    check();
    EXPECT_EQ(n.startd.sendVNSDErrorMailonce, 1);
    // Without discovery the daemon's directory is not looked at.
    std::filesystem::remove_all(n.fx.path("var/run/quarv/vnsd"));
    n.startd.set_reconfig_adapters_ioctl_only(true);
    // Only the failure bit is looked at, since the result is a set of bits and the others do not
    // matter here.
    EXPECT_EQ(QvAdapterConfig::evaluateDynamicAdapters(n.m, true) & QvAdapterConfig::EVAL_DYNAMIC_ADAPTERS_VNSD_FAILURE,
              0);
}

TEST(SwitchAdapters, DynamicAdapterResultBits) {
    Node n;
    // The Node dropped the harvest, so the first call has nothing earlier to compare with and
    // reports no change. The second finds the same state again.
    EXPECT_EQ(QvAdapterConfig::evaluateDynamicAdapters(n.m, false), 0);
    EXPECT_EQ(QvAdapterConfig::evaluateDynamicAdapters(n.m, false), 0);
    n.fx.write("sys/class/net/eth0/operstate", "down\n");
    // Compared for equality, not with a mask: a changed interface state sets this bit and no
    // other.
    EXPECT_EQ(QvAdapterConfig::evaluateDynamicAdapters(n.m, false), QvAdapterConfig::EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG);
    std::filesystem::remove_all(n.fx.path("sys/class/net"));
    EXPECT_EQ(QvAdapterConfig::evaluateDynamicAdapters(n.m, true), QvAdapterConfig::EVAL_DYNAMIC_ADAPTERS_IOCTL_FAILURE);
    // A machine without adapters has nothing to evaluate.
    StartdMachine* bare = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("bare-node"));
    // This machine is never made the local one and is held only by the reference taken here, which
    // is released below.
    bare->get_ref(nullptr);
    EXPECT_EQ(QvAdapterConfig::evaluateDynamicAdapters(bare, false), 0);
    bare->rel_ref(nullptr);
}

TEST(SwitchAdapters, NumberOfNetworksCountsAggregates) {
    {
        Node n(false);
        LogCapture log(D_NETWORKS);
        // Two switch adapters without an aggregate make no network. A result of 0 is not kept, so
        // the second call counts again.
        EXPECT_EQ(n.startd.getNumberOfNetworks(), 0);
        EXPECT_EQ(n.startd.getNumberOfNetworks(), 0);
        std::string text = log.take();
        EXPECT_EQ(text.find("NVX: number_of_networks is found to be"), std::string::npos) << "counted every time";
        EXPECT_NE(text.find(std::string("NVX: Startd::getNumberOfNetworks: adapter type=") +
                            type_to_string(QV_SwitchAdapterType) + ", name=ib0\n"),
                  std::string::npos);
    }
    Node n;
    // An aggregate without managed adapters still counts: agg0 and agg1 make 2.
    auto* second = new QvAggregateAdapter("agg1");
    n.m->addAdapter(second);
    LogCapture log(D_NETWORKS);
    EXPECT_EQ(n.startd.getNumberOfNetworks(), 2);
    EXPECT_EQ(n.startd.getNumberOfNetworks(), 2);
    std::string text = log.take();
    EXPECT_NE(text.find("NVX: Startd::getNumberOfNetworks: QV_AggregateAdapterType==true for adapter agg1\n"),
              std::string::npos);
    EXPECT_NE(text.find("NVX: number_of_networks is found to be 2\n"), std::string::npos);
    n.startd.clear_dynamic_adapters();
    // Despite the name of the call before it, the getter answers 1 afterwards, not 0.
    EXPECT_EQ(n.startd.get_dynamic_adapters(), 1);
}

// The machine's adapters as a framework decoder reads them from a buffer
// made with the route word.
QvMachine* decodeMachine(const datum& d, unsigned route) {
    // Decodes from a private copy, so the transaction's own buffer is left alone for the byte
    // comparison later. The route word must be set before decoding. The result is null if decoding
    // fails or the element is not a machine; otherwise the caller owns it and must discard it.
    datum copy;
    copy.dsize = d.dsize;
    copy.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
    std::memcpy(copy.dptr, d.dptr, static_cast<size_t>(d.dsize));
    QvStream in(&copy, XDR_DECODE);
    in.routeFlag(route);
    Element* e = nullptr;
    bool ok = Element::route_decode(in, e);
    std::free(copy.dptr);
    if (!ok) return nullptr;
    return dynamic_cast<QvMachine*>(e);
}

TEST(SwitchAdapters, AllAdaptersReportCarriesTheAdapterListToEachManager) {
    Node n;
    n.evaluate();
    const struct {
        unsigned kind;
        const char* name;
    } cases[] = {{QV_XactRegMgr, "Region Manager"}, {QV_XactResd, "Resource Manager"}, {QV_XactCM, "Central Manager"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(D_DAEMON | D_HEARTBEAT | D_FULLDEBUG);
        SendAllAdaptersOutboundTransaction t(c.kind);
        ASSERT_TRUE(t.buffered());
        std::string text = log.take();
        EXPECT_NE(text.find("SendAllAdapters: Preparing machine object buffer with adapter list.\n"), std::string::npos);
        EXPECT_NE(text.find("HB: Sending adapter from adapter-node:\n\t name(eth0)\n"), std::string::npos);
        EXPECT_NE(text.find("connection state("), std::string::npos);
        // The sender is in the top four bits, the receiving manager in the next four, and the
        // transaction number 120 at the bottom. The mask keeps the manager from spilling into the
        // sender's bits.
        const unsigned route = (QV_XactStartd << 28) | ((c.kind & 0xF) << 24) | 120;
        QvMachine* got = decodeMachine(t.data(), route);
        ASSERT_NE(got, nullptr);
        QvAdapter* agg = got->adapterList().find(string("agg0"));
        ASSERT_NE(agg, nullptr);
        ASSERT_TRUE(agg->isKindOf(QV_AggregateAdapterType));
        QvAdapter* ib = static_cast<QvAggregateAdapter*>(agg)->managedAdapters().find(string("ib1"));
        ASSERT_NE(ib, nullptr);
        ASSERT_TRUE(ib->isKindOf(QV_SwitchAdapterType));
        EXPECT_EQ(static_cast<QvSwitchAdapter*>(ib)->windowCount(), 4);
        EXPECT_EQ(static_cast<QvSwitchAdapter*>(ib)->networkId(), 7);
        // The aggregate reports the network id that its managed adapters have from their
        // descriptions.
        EXPECT_EQ(static_cast<QvAggregateAdapter*>(agg)->networkId(), 7);
        Element::discard(got);
        // Three attempts at most; a retry resends the same bytes.
        const std::string bytes(t.data().dptr, static_cast<size_t>(t.data().dsize));
        // The first send and two granted retries make the three attempts; the third request is
        // refused.
        EXPECT_EQ(t.reInit(0), 1);
        EXPECT_EQ(t.reInit(0), 1);
        EXPECT_EQ(t.reInit(0), 0);
        // The adapter now has six windows while the transaction still exists. Its bytes must not
        // change, so they are fixed when the transaction is built and not when it is resent.
        n.fx.write("var/run/quarv/vnsd/ib1", description("0 1 2 3 4 5"));
        n.evaluate();
        EXPECT_EQ(std::string(t.data().dptr, static_cast<size_t>(t.data().dsize)), bytes);
        // Back to four windows, because the next round of the loop again expects windowCount() to
        // be 4.
        n.fx.write("var/run/quarv/vnsd/ib1", description("0 1 2 3"));
        n.evaluate();
    }
}

TEST(SwitchAdapters, MachineReportCarriesNewWindows) {
    Node n;
    n.evaluate();
    // A report with everything marked is built and dropped first, so the report under test is a
    // later one, for a change.
    n.m->setChangeBits();
    { SendContextOutboundTransaction first(1); }
    n.fx.write("var/run/quarv/vnsd/ib0", description("0 1 2 3 8 9"));
    n.evaluate();
    ASSERT_TRUE(n.adapterListMarked());
    for (const char* simulator : {"0", "1"}) {
        SCOPED_TRACE(simulator);
        setenv("QV_SIMULATOR", simulator, 1);
        // Marked again in both rounds, so the second does not depend on what building the first
        // report did to the mark.
        n.m->setChangebit(QV_VarAdapterList);
        SendContextOutboundTransaction t(1);
        ASSERT_TRUE(t.buffered());
        datum d;
        d.dsize = t.data().dsize;
        d.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
        std::memcpy(d.dptr, t.data().dptr, static_cast<size_t>(d.dsize));
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(0x4c000014);
        // The machine group instance comes first in the stream. It is decoded and thrown away only
        // to bring the stream to the machine's part.
        Element* gi = nullptr;
        Element::route_decode(in, gi);
        Element::discard(gi);
        StartdMachine* peer = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("adapter-peer"));
        peer->get_ref(nullptr);
        int type = 0;
        // The type word must be read as well, or the loop below would take it for the first
        // specification.
        in.route(type);
        bool saw_list = false;
        // The machine follows as pairs of a specification and its value, ended by a 0. After a
        // value that cannot be decoded the position in the stream is unknown, so the loop stops.
        for (int spec = 0; in.route(spec) && spec != 0;) {
            if (spec == QV_VarAdapterList) saw_list = true;
            if (!peer->decode(static_cast<QV_Specification>(spec), in)) break;
        }
        std::free(d.dptr);
        EXPECT_TRUE(saw_list);
        QvAdapter* agg = peer->adapterList().find(string("agg0"));
        ASSERT_NE(agg, nullptr);
        QvAdapter* ib = static_cast<QvAggregateAdapter*>(agg)->managedAdapters().find(string("ib0"));
        ASSERT_NE(ib, nullptr);
        // The ids 0 1 2 3 8 9 make six, against four before the change.
        EXPECT_EQ(static_cast<QvSwitchAdapter*>(ib)->windowCount(), 6);
        peer->rel_ref(nullptr);
    }
    // The environment belongs to the whole process, so later tests must not find the variable set.
    unsetenv("QV_SIMULATOR");
}

}  // namespace

namespace {

// Three threads take the configuration lock, the signal handling and the reports in whatever order
// they meet. The proof is that the joins return; a deadlock would show as a test that hangs.
TEST(SwitchAdapters, AdapterReconfigurationAgainstSighupAndReportsDoesNotDeadlock) {
    Node n;
    // Marks the error as already handled, so the rounds do not run an action, send mail for it or
    // start a drain.
    n.startd.swtblErrorReported = 1;
    std::filesystem::remove_all(n.fx.path("var/run/quarv/vnsd"));  // a reconfiguration on every check
    constexpr int rounds = 40;
    std::thread checker([&] {
        for (int i = 0; i < rounds; ++i) {
            CONFIG_READ_LOCK(Startd::configLock());
            n.startd.checkReconfigAdapters();
            CONFIG_RELEASE_LOCK(Startd::configLock());
        }
    });
    std::thread hup([&] {
        for (int i = 0; i < rounds; ++i) n.startd.handleSighup();
    });
    std::thread reporter([&] {
        for (int i = 0; i < rounds; ++i) {
            n.m->evaluateSwitch();
            SendContextOutboundTransaction t(1);
            SendAllAdaptersOutboundTransaction all(QV_XactResd);
            n.startd.restoreWindows();
        }
    });
    checker.join();
    hup.join();
    reporter.join();
    QvAdapterEvents::flush();
    // Only a lower bound is checked, because the order in which the threads run differs from one
    // run to the next.
    EXPECT_GE(n.startd.sendVNSDErrorMailonce, 1);
}

}  // namespace

namespace {

TEST(NetworkTableLoader, PresentOnlyWithItsDirectoryAndItsVersion) {
    SysFixture fx;
    // Has to come before the directory is created: its presence alone decides whether create()
    // returns an object.
    EXPECT_EQ(KTB::create(), nullptr) << "a node without the runtime";
    std::filesystem::create_directories(fx.path("var/run/quarv/ktb"));
    const struct {
        const char* file;
        unsigned version;
    } cases[] = {{nullptr, 1200}, {"1100\n", 1100}, {"11x0\n", 1200}, {"-5\n", 1200}, {"", 1200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "(none)");
        if (c.file != nullptr) fx.write("var/run/quarv/ktb/version", c.file);
        else fx.remove("var/run/quarv/ktb/version");
        KTB* k = KTB::create();
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->getCommandVersion(), c.version);
        // The caller owns what create() returns.
        delete k;
    }
}

}  // namespace
