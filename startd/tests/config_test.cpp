// Configuration values of the startd that need no running daemon: the
// per-thread error number, the prestarted-starter correction, and rereads
// that fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "startd/Startd.h"
#include "thread/tests/LogCapture.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"

namespace {

// One overload stores a value and the other reads it back, both for the calling thread only. A
// thread that has stored nothing reads -1, even when it starts after another thread stored 9.
TEST(StartdConfig, CfgErrnoIsPerThread) {
    Startd::installCreationFunctions();
    LogCapture log(0x20000);
    Startd::cfgErrno(5);
    int other = 0, fresh = 0;
    std::thread t([&] {
        Startd::cfgErrno(9);
        other = Startd::cfgErrno();
    });
    // Joining first makes the plain int written by the thread readable here without a lock.
    t.join();
    std::thread u([&] { fresh = Startd::cfgErrno(); });
    u.join();
    EXPECT_EQ(Startd::cfgErrno(), 5);
    EXPECT_EQ(other, 9);
    EXPECT_EQ(fresh, -1);
    EXPECT_NE(log.take().find("setting cfgErrno() to 9\n"), std::string::npos);
}

// Two corrections run in order: a negative number becomes 1, then anything above max + dstg is cut
// to that sum. For -1 with both limits 0 this gives -1, 1, 0, which is two changes. Zero is a
// legal value, and a number equal to the sum, 6 with 4 and 2, is left alone.
TEST(StartdConfig, PrestartedStartersCorrection) {
    const struct {
        int prestarted, max, dstg;
        int want, changes;
        bool negative_text, sum_text;
    } cases[] = {
        {10, 4, 2, 6, 1, false, true},
        {-1, 4, 2, 1, 1, true, false},
        {-1, 0, 0, 0, 2, true, true},
        {6, 4, 2, 6, 0, false, false},
        {0, 4, 2, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.prestarted) + " " + std::to_string(c.max) + " " + std::to_string(c.dstg));
        LogCapture log(D_ALWAYS);
        // Starts at a value no case expects, so the call must set the count itself and not merely
        // add to it.
        int changes = -1;
        EXPECT_EQ(Startd::correctPrestartedStarters(c.prestarted, c.max, c.dstg, changes), c.want);
        EXPECT_EQ(changes, c.changes);
        std::string text = log.take();
        char neg[128], sum[256];
        std::snprintf(neg, sizeof neg, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n",
                      c.prestarted);
        std::snprintf(sum, sizeof sum,
                      "can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). Prestarted_Starters are set to "
                      "Max_Starters + Dstg_Max_Starters(%d).\n",
                      c.max, c.dstg, c.max + c.dstg);
        EXPECT_EQ(text.find(neg) != std::string::npos, c.negative_text) << text;
        EXPECT_EQ(text.find(sum) != std::string::npos, c.sum_text) << text;
    }
}

// A startd whose exit requests are recorded.
class RecordingStartd : public Startd {
public:
    // Returns to the caller where a real exit would not, so the test process survives and the
    // handler runs on after its request.
    void exit(int code) override { codes.push_back(code); }
    std::vector<int> codes;
};

// The machine name has to be the one given to HostResolver::setLocalName below.
const std::string adminText = "node23: type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
// Complete settings with an interval of 60. A case may append a second POLLING_FREQUENCY line, and
// the later one wins.
const std::string goodConfig = "ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\nPOLLING_FREQUENCY = 60\n";

// Each case first reads a good configuration, then swaps the file and rereads. The two incomplete
// files ask for 30 but leave the interval at 60, so a file that is refused does not reach the
// timer.
TEST(StartdConfig, RereadFaults) {
    const struct {
        const char* what;
        std::string config;  // empty: the file is gone
        std::vector<int> codes;
        const char* text;
        int polling;  // the context interval afterwards, seconds
        // Empty in the first case: the missing STARTER clears the earlier path even though the
        // reread fails.
        const char* starter;
    } cases[] = {
        {"no starter", "ADMIN_FILE = Quarv_admin\nRELEASEDIR = /tmp\nPOLLING_FREQUENCY = 30\n", {1},
         "No Starter executable specified in config file, aborting\n", 60, ""},
        {"no release directory", "ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nPOLLING_FREQUENCY = 30\n", {1},
         "RELEASEDIR not specified in config file, aborting\n", 60, "/bin/true"},
        {"unreadable", "", {}, "The configuration could not be read again; the earlier one stays.", 60, "/bin/true"},
        {"good", goodConfig + "POLLING_FREQUENCY = 30\n", {}, "Rereading configuration files.", 30, "/bin/true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigFiles files;
        files.admin(adminText);
        files.config(goodConfig);
        HostResolver::setLocalName("node23");
        QvConfigReader::install();
        {
            RecordingStartd s;
            s.verification_needed = false;
            s.handleSighup();
            // If the first read had already asked for an exit, the codes compared later would
            // prove nothing.
            ASSERT_TRUE(s.codes.empty());
            if (c.config.empty())
                unlink(files.path("Quarv_config").c_str());
            else
                files.config(c.config);
            // Opened after the first read, so that its messages cannot satisfy the search below.
            LogCapture log(D_ALWAYS | 0x100000);
            s.handleSighup();
            EXPECT_EQ(s.codes, c.codes);
            std::string text = log.take();
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
            // The timer counts in milliseconds, the setting in seconds.
            EXPECT_EQ(s.context_timer.get_interval(), c.polling * 1000);
            EXPECT_EQ(s.Starter, c.starter);
            s.cancelAllTimers();
        }
        // Reader and local name are shared by the whole process. They are reset after the inner
        // scope has destroyed the startd, and before the next case installs its own.
        QvConfigReader::reset();
        HostResolver::setLocalName(nullptr);
    }
}

TEST(StartdConfig, StarterPrinterFollowsTheStarterLogSettings) {
    ConfigFiles files;
    files.admin(adminText);
    std::string log = files.path("StarterLog");
    files.config(goodConfig + "STARTER_LOG = " + log + "\nSTARTER_DEBUG = D_LOCK\n");
    HostResolver::setLocalName("node23");
    QvConfigReader::install();
    {
        RecordingStartd s;
        s.verification_needed = false;
        s.handleSighup();
        s.cancelAllTimers();
        s.initStarterPrinter();
        ASSERT_NE(s.starterPrinter, nullptr);
        // Only D_LOCK was configured, yet the D_ALWAYS line below must reach the file as well.
        EXPECT_TRUE(s.starterPrinter->wants(D_LOCK));
        EXPECT_FALSE(s.starterPrinter->wants(0x20000));
        s.starterPrinter->print(D_ALWAYS, "starter line\n");
        // The file is read while the printer still has it in use, so the line must have been
        // written out by now.
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("starter line\n"), std::string::npos) << text;
        // Without a starter log the printer stays, with nowhere to write.
        files.config(goodConfig);
        s.handleSighup();
        s.cancelAllTimers();
        QvPrinter* before = s.starterPrinter;
        s.initStarterPrinter();
        // Compares the pointers: the same printer object is kept, not replaced by a new one.
        EXPECT_EQ(s.starterPrinter, before);
    }
    QvConfigReader::reset();
    HostResolver::setLocalName(nullptr);
}

TEST(StartdConfig, ErrorExplainsItsText) {
    QvError e(QvError::SEVERROR, "Access error for prolog program, %s. errno = %d: %s, aborting.\n", "/p", 2, "gone");
    EXPECT_EQ(e.severity(), QvError::SEVERROR);
    LogCapture log(D_ALWAYS);
    e.explain(D_ALWAYS);
    // An exact match: explain adds no prefix and no second line end to the text formatted by the
    // constructor.
    EXPECT_EQ(log.take(), "Access error for prolog program, /p. errno = 2: gone, aborting.\n");
}

}  // namespace
