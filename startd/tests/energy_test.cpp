// The startd's energy function: the module table and its loader under the
// system prefix, the start-up decision, the capping test, and the answers
// to the coefficient request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "energy/QvCoEfficients.h"
#include "energy/QvEnergyUtil.h"
#include "fwork/Machine.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "startd/GetEnergyCoefficientsOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "thread/tests/LogCapture.h"
#include "util/SysRoot.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string rather than an error, so a missing file
// shows up as a failed comparison in the test that reads it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent directories are made first because an ofstream does not create them. Text already in the
// file is replaced.
void put(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written out and closed when this statement ends.
    // That matters for scripts: Linux refuses to execute a file that is still open for writing.
    std::ofstream(p, std::ios::trunc) << text;
    if (executable) chmod(p.c_str(), 0755);
}

// A system tree used as the prefix, with the module paths present or not.
struct Tree {
    fs::path root;
    explicit Tree(bool modules) {
        char tmpl[] = "/tmp/startd-energy-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the template is a writable
        // array and not a string literal.
        root = mkdtemp(tmpl);
        // cpu1 exists in both kinds of tree, while cpu0 comes with the modules. A tree without
        // modules therefore still has a cpu directory, just not the one that stands for a loaded
        // frequency module.
        fs::create_directories(root / "sys/devices/system/cpu/cpu1/cpufreq");
        if (modules) {
            put(root / "dev/cpu/0/msr", "");
            fs::create_directories(root / "sys/devices/platform/aem.0/subsystem/drivers/ipmi_si");
            fs::create_directories(root / "sys/devices/system/cpu/cpu0/cpufreq");
        }
        // The prefix is set through a static call and is not tied to this object, so two trees
        // must not be alive at once: the first to be destroyed would clear the prefix for the
        // other.
        SysRoot::set(root.c_str());
    }
    ~Tree() {
        // The prefix and the test input outlive a single Startd, so both are reset here. Otherwise
        // the next test would start with a path into a deleted tree.
        SysRoot::set(nullptr);
        QvEnergyUtil::setTestInput(nullptr);
        // The overload taking an error code does not throw on a file system error, which would end
        // the process if it escaped a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A stand-in loader that records each call and fails for one module.
    void loader(const std::string& failing) {
        // The script appends its argument count and first argument to "loads", and its last
        // command sets the exit status. With failing = "tarselaem", a call for msr writes "1:msr"
        // and exits 0, while a call for tarselaem writes "1:tarselaem" and exits 1.
        put(root / "sbin/modprobe",
            "#!/bin/sh\necho \"$#:$1\" >> " + (root / "loads").string() + "\n[ \"$1\" != \"" + failing +
                "\" ]\n",
            true);
    }
};

// Holds an environment variable for the length of a scope. A null value means the variable must be
// absent, which is different from being set to an empty string.
struct EnvSetting {
    std::string name;
    EnvSetting(const char* n, const char* v) : name(n) {
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvSetting() { unsetenv(name.c_str()); }
};

TEST(StartdEnergyModules, CheckModuleTable) {
    Tree t(true);
    // Removing this one path makes msr the module that counts as not loaded, while the other paths
    // of the tree stay in place.
    fs::remove(t.root / "dev/cpu/0/msr");
    Startd s(1);
    const struct {
        const char* name;
        int rc;
        const char* text;
    } cases[] = {
        {nullptr, -1, "Error: NULL module name!"},
        {"bogus", -2, "Error: bad module name(bogus)!"},
        {"msr", 0, "module msr is not been loaded!"},
        {"TarselAEM", 1, "module TarselAEM has been loaded already!"},
        {"cpufreq_userspace", 1, "has been loaded already!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        LogCapture log(0x20000);
        EXPECT_EQ(s.checkModule(c.name), c.rc);
        std::string text = log.take();
        // The table size is expected in the log for each case, the null and the unknown name
        // included, so it must be logged before a bad name makes the check return.
        EXPECT_NE(text.find("modsz = 5"), std::string::npos);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST(StartdEnergyModules, LoaderUnderThePrefixTriesEveryModule) {
    Tree t(false);
    t.loader("tarselaem");
    Startd s(1);
    LogCapture log(0x20000);
    // One failure out of five is enough for 0, yet the recorded calls below show that the three
    // modules after the failing one are still tried.
    EXPECT_EQ(s.checkAndLoadEnergyDependModules(), 0);
    // Each module once, as the loader's one argument, in the table's order.
    EXPECT_EQ(slurp(t.root / "loads"), "1:msr\n1:tarselaem\n1:ipmi_si\n1:acpi_cpufreq\n1:cpufreq_userspace\n");
    std::string text = log.take();
    EXPECT_NE(text.find("load module msr successful!"), std::string::npos) << text;
    EXPECT_NE(text.find("Fail to load module tarselaem (" + t.root.string() + "/sbin/modprobe tarselaem)!"),
              std::string::npos)
        << text;

    // No module is called "none", so each load now succeeds. The script creates no module paths,
    // so the result of 1 rests on the loader's exit status and not on a second look at the tree.
    t.loader("none");
    fs::remove(t.root / "loads");
    EXPECT_EQ(s.checkAndLoadEnergyDependModules(), 1);
}

TEST(StartdEnergyModules, NoLoaderUnderThePrefixRunsNothingFromPath) {
    Tree t(false);
    // A "modprobe" on PATH must never be run.
    put(t.root / "bin/modprobe", "#!/bin/sh\ntouch " + (t.root / "ran").string() + "\n", true);
    // The directory with the fake loader comes first, so a PATH search would find it before a real
    // one. The old PATH is kept behind it because the fake needs it to find touch; without that,
    // it could run and leave no trace.
    std::string path = (t.root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    EnvSetting p("PATH", path.c_str());
    Startd s(1);
    LogCapture log(0x20000);
    EXPECT_EQ(s.loadModule("msr"), -1);
    EXPECT_NE(log.take().find("Fail to load module msr!"), std::string::npos);
    EXPECT_FALSE(fs::exists(t.root / "ran"));
}

TEST(StartdEnergyModules, StartUpDecision) {
    const struct {
        bool modules;
        // Value for the environment variable; null leaves it unset.
        const char* input;
        // The enabled flag is what the machine reports, while aware is the state of the Startd,
        // where -1 means undecided. With the modules present the machine is enabled at once, but
        // aware stays -1 until coefficients arrive.
        int enabled, aware;
        const char* text;
    } cases[] = {
        {true, nullptr, 1, -1, nullptr},
        {false, nullptr, 0, 0, "WARN: The energy function is disabled because of can't load kernel module.\n"},
        {false, "/some/file", 1, 1, "[FVT] WARN: Can't load the energy module, enable FVT testing mode.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input ? c.input : (c.modules ? "modules" : "no modules"));
        Tree t(c.modules);
        EnvSetting e("QUARV_ENERGY_INPUT_FILE", c.input);
        Startd s(1);
        // The decision lands on the local machine, marked for the report.
        auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("energy-node"));
        // This reference keeps the machine alive until the checks on it are done. It is released
        // only after the machine has stopped being the local one.
        m->get_ref("test");
        StartdMachine::setLocal(m);
        // Cleared so that a bit found set afterwards comes from initEnergy and not from creating
        // the machine.
        m->resetChangeBits();
        LogCapture log(D_ALWAYS);
        s.initEnergy();
        EXPECT_EQ(m->energy_aware_enabled(), c.enabled);
        // The change bit is expected only where the flag ends up as 1. In the disabled case the
        // flag is 0 and nothing is marked for the report.
        EXPECT_EQ(m->changeBitIsSet(QV_VarMachineEnergyAwareEnabled), c.enabled != 0 ? 1 : 0);
        StartdMachine::setLocal(nullptr);
        m->rel_ref("test");
        EXPECT_EQ(s.isEnergyAware.load(), c.aware);
        std::string text = log.take();
        if (c.text) {
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
        }
        EXPECT_EQ(QvEnergyUtil::testInput(), c.input ? c.input : "");
    }
}

TEST(StartdEnergy, CappingOn) {
    // Capping needs four things at once: a nonzero aware value (-1 counts), a nonzero enabled
    // value (2 counts), a large enough threshold and a non-empty setting. The cut for the
    // threshold lies between the two small values: 1e-6 is on, 1e-7 is off. Each row that wants 0
    // breaks just one of the conditions.
    const struct {
        int aware, enabled;
        double threshold;
        const char* setting;
        int want;
    } cases[] = {
        {1, 1, 0.5, "/var/log/capping", 1},  {-1, 2, 1e-6, "x", 1},
        {1, 1, 1e-7, "/var/log/capping", 0}, {0, 1, 0.5, "x", 0},
        {1, 0, 0.5, "x", 0},                 {1, 1, 0.5, "", 0},
        {1, 1, -3, "x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Startd::energyCappingOn(c.aware, c.enabled, c.threshold, c.setting), c.want)
            << c.aware << " " << c.enabled << " " << c.threshold << " " << c.setting;
}

// A stream whose other end the test writes the answer into beforehand.
struct Wire {
    int peer = -1;
    QvStream* stream = nullptr;
    Wire() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        stream = new QvStream(new FileDesc(sv[0]), 5);
    }
    ~Wire() {
        delete stream;
        if (peer >= 0) close(peer);
    }
    // Writes one record: the code, then the set when there is one.
    void answer(int code, QvCoEfficients* set, bool junk = false) {
        // The writing stream gets a duplicate descriptor, so peer stays open whatever the stream
        // does with its own when it goes out of scope. The other end then sees no end of file
        // after the answer.
        QvStream out(new FileDesc(dup(peer)), 5);
        out.encode();
        out.route(code);
        if (set) {
            Element* e = set;
            out.route(e);
        }
        if (junk) {
            int bad = 12345;  // not a type code of a coefficient set
            out.route(bad);
        }
        // Ending the record pushes it into the socket. The test has a single thread, so the
        // complete answer must be waiting there before executeCommand tries to read it.
        out.endofrecord(TRUE);
    }
};

TEST(StartdEnergy, CoefficientAnswers) {
    Tree t(true);
    fs::create_directories(t.root / "sys/devices/system/cpu/cpu0/cpufreq");
    // The default frequency comes from a row whose coefficients are all practically zero. The 5e-7
    // in the 1800000 row still counts as zero, so that frequency is taken; the 1e-6 in the other
    // set does not, so the default stays at 1500000.
    QvCoEfficients with_zero;
    with_zero.addRow(2400000, 1, 1, 1, 1, 1, 1);
    with_zero.addRow(1800000, 0, 0, 0, 0, 0, 5e-7);
    QvCoEfficients without_zero;
    without_zero.addRow(2400000, 0, 0, 0, 0, 0, 1e-6);
    const struct {
        const char* what;
        // A positive code, 1 or 3 here, announces a set and turns the function on if the set can
        // be read. 0 turns it off, and the negative codes leave it undecided.
        int code;
        QvCoEfficients* set;
        bool junk;
        bool closed;
        int aware;
        int frequency;
        const char* text;
    } cases[] = {
        {"disabled", 0, nullptr, false, false, 0, 1500000, "The energy function is disabled!"},
        {"not ready", -1, nullptr, false, false, -1, 1500000, "The energy data is not ready in Region Manager"},
        {"set", 1, &with_zero, false, false, 1, 1800000,
         "The energy function is enabled, default frequency = 1800000 KHz."},
        {"set without a zero row", 3, &without_zero, false, false, 1, 1500000,
         "The energy function is enabled, default frequency = 1500000 KHz."},
        {"broken set", 1, nullptr, true, false, -1, 1500000, "ENERGY: Error while receiving node coefficients from rm"},
        {"other code", -7, nullptr, false, false, -1, 1500000, "Leave "},
        {"no answer", 0, nullptr, false, true, -1, 1500000, "Leave "},
    };
    Machine* rm = Machine::get_machine("rm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The governor file written by an earlier case must go, or the check that an undecided or
        // disabled case creates none would fail.
        for (const char* f : {"scaling_governor", "scaling_max_freq"})
            fs::remove(t.root / "sys/devices/system/cpu/cpu0/cpufreq" / f);
        // The transaction is not handed this object, yet it changes its fields, so the Startd must
        // exist before the command runs. A new one per case also brings back the undecided state
        // and the null coefficients.
        Startd s(1);
        s.default_frequency = 1500000;
        Wire w;
        if (c.closed) {
            // Shutting down just the writing side gives the reader an immediate end of file
            // instead of a wait, while the request can still be sent to the open peer.
            shutdown(w.peer, SHUT_WR);
        } else {
            w.answer(c.code, c.set, c.junk);
        }
        auto* tx = new GetEnergyCoefficientsOutboundTransaction(1);
        tx->get_ref(nullptr);
        tx->setMachine(rm);
        LogCapture log(D_ALWAYS | 0x120000);
        int rc = tx->executeCommand(w.stream);
        std::string text = log.take();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(s.isEnergyAware.load(), c.aware);
        EXPECT_EQ(s.default_frequency, c.frequency);
        // The result tells whether an answer arrived, not whether it was good: a broken set and an
        // unknown code also give 1.
        EXPECT_EQ(rc, c.closed ? 0 : 1);
        fs::path cpu0 = t.root / "sys/devices/system/cpu/cpu0/cpufreq";
        if (c.aware == 1) {
            ASSERT_NE(s.node_coeff, nullptr);
            // The settings go to both cpus of the tree, with the default frequency as the upper
            // limit: 1800000 when the set has a zero row, 1500000 otherwise.
            for (fs::path cpu : {cpu0, t.root / "sys/devices/system/cpu/cpu1/cpufreq"}) {
                EXPECT_EQ(slurp(cpu / "scaling_governor"), "ondemand\n");
                EXPECT_EQ(slurp(cpu / "scaling_min_freq"), "1\n");
                EXPECT_EQ(slurp(cpu / "scaling_max_freq"), std::to_string(c.frequency) + "\n");
            }
        } else {
            EXPECT_EQ(s.node_coeff, nullptr);
            EXPECT_FALSE(fs::exists(cpu0 / "scaling_governor"));
        }
        tx->rel_ref(nullptr);
    }
    rm->rel_ref(nullptr);
}

TEST(StartdEnergy, RequestRouteWords) {
    for (int to : {1, 2}) {
        auto* tx = new GetEnergyCoefficientsOutboundTransaction(to);
        tx->get_ref(nullptr);
        // The constructor argument selects the top byte, 0x4C for 1 and 0x4B for 2; the low bytes
        // are the same.
        EXPECT_EQ(tx->routeFlag(), to == 1 ? 0x4C0000F9u : 0x4B0000F9u);
        tx->rel_ref(nullptr);
    }
}

TEST(StartdEnergy, TicksAskTenTimesAtMostWhileUndecided) {
    Startd s(1);
    for (int i = 0; i < 15; ++i) s.updateContext();
    // Every undecided tick counts; requests stop at ten.
    EXPECT_EQ(s.sendcnt.load(), 15);
    Startd off(1);
    // Zero is a decided state, so the ticks neither count nor ask.
    off.isEnergyAware = 0;
    for (int i = 0; i < 3; ++i) off.updateContext();
    EXPECT_EQ(off.sendcnt.load(), 0);
}

}  // namespace
