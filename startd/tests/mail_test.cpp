// The startd's administrator mail: the status-file mail with the tail of a
// log (once) and its drain (every time), the safe temporary copy, and the
// VNSD, switch-table and kernel-extension mails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/QvConfigReader.h"
#include "config/QvSwitchAdapter.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "fwork/LocalMailer.h"
#include "job/Job.h"
#include "job/Status.h"
#include "FunctorKind.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/tests/LogCapture.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A configured startd whose mail lands in files: <drop>.N.args, <drop>.N.body.
struct MailNode {
    ConfigFiles files;
    std::string drop;
    std::string log;
    Startd* s = nullptr;

    explicit MailNode(const std::string& extra, const std::string& admins = "QUARV_ADMIN = alice, bob\n") {
        drop = files.path("mail");
        log = files.path("StartdLog");
        files.admin("node23: type = machine\n  machine_group = frame1\nframe1: type = machine_group\n");
        files.config("ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\n" + admins +
                     "STARTD_LOG = " + log + "\nSTARTER_LOG = " + files.path("StarterLog") + "\n" + extra);
        std::string prog = files.path("deliver");
        std::ofstream(prog) << "#!/bin/sh\nn=$(ls " << drop << ".*.args 2>/dev/null | wc -l)\n"
                            << "printf '%s\\n' \"$@\" > " << drop << ".$n.args\ncat > " << drop << ".$n.body\n";
        chmod(prog.c_str(), 0755);
        LocalMailer::setDeliveryProgram(prog.c_str());
        HostResolver::setLocalName("node23");
        QvConfigReader::install();
        s = new Startd(1);
        s->verification_needed = false;
        s->handleSighup();  // reads the configuration
        s->cancelAllTimers();
    }
    ~MailNode() {
        delete s;
        LocalMailer::setDeliveryProgram(nullptr);
        QvConfigReader::reset();
        HostResolver::setLocalName(nullptr);
    }
    std::string args(int n) const { return slurp(drop + "." + std::to_string(n) + ".args"); }
    std::string body(int n) const { return slurp(drop + "." + std::to_string(n) + ".body"); }
    bool drained() {
        for (int i = 0; i < 500 && !(s->Starters.getGlobalStateInfo() & StarterTable::DRAINED); ++i) usleep(10000);
        return (s->Starters.getGlobalStateInfo() & StarterTable::DRAINED) != 0;
    }
};

void writeLines(const std::string& path, int count) {
    std::ofstream out(path);
    for (int i = 1; i <= count; ++i) out << "line " << i << "\n";
}

TEST(StartdMail, StatusFileErrorMailsOnceAndDrainsEveryTime) {
    const struct {
        const char* config;
        int selector;
        int lines;
        const char* base;
    } cases[] = {
        {"", -1, 20, "StartdLog"},
        {"STATUS_FILE_MAIL_LINES = 0\n", -1, 20, "StartdLog"},
        {"STATUS_FILE_MAIL_LINES = 3\n", 4, 3, "StarterLog.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + std::to_string(c.lines));
        MailNode node(c.config);
        std::string log = c.selector < 0 ? node.log : node.files.path("StarterLog.4");
        writeLines(log, 30);
        LogCapture capture(D_ALWAYS | 0x100000);
        node.s->handleIOerror(c.selector);
        EXPECT_TRUE(node.drained());
        EXPECT_NE(capture.take().find("Reporting file I/O error to administrators.\n"), std::string::npos);
        EXPECT_EQ(node.args(0), "-s\nQuarvel Problem\n--\nalice\nbob\n");
        std::string want = std::string(c.base) + " Error attempting to write a status file on \"node23\"\n" +
                           "The Quarv_startd daemon on \"node23\" is being drained.\n\n" + "*** The last " +
                           std::to_string(c.lines) + " lines of the \"" + c.base + "\" logfile follow: ***\n\n";
        for (int i = 31 - c.lines; i <= 30; ++i) want += "line " + std::to_string(i) + "\n";
        want += "\n *** End of the last " + std::to_string(c.lines) + " lines of the \"" + c.base +
                "\" logfile ***\n\n";
        EXPECT_EQ(node.body(0), want);
        // The temporary copy is gone.
        EXPECT_FALSE(fs::exists(log + ".temp"));
        // A second error: no second mail, the drain again.
        LogCapture again(D_ALWAYS | D_FULLDEBUG);
        node.s->handleIOerror(c.selector);
        std::string text;
        for (int i = 0; i < 500 && text.find("Already drained.") == std::string::npos; ++i) {
            usleep(10000);
            text += again.take();
        }
        EXPECT_NE(text.find("Already drained. DRAIN command ignored."), std::string::npos);
        EXPECT_FALSE(fs::exists(node.drop + ".1.args"));
    }
}

TEST(StartdMail, TemporaryCopyIsNeverWrittenThroughALink) {
    MailNode node("");
    writeLines(node.log, 5);
    // Something at the fixed name: a link to a file that must stay as it is.
    std::string victim = node.files.path("victim");
    std::ofstream(victim) << "keep\n";
    fs::create_symlink(victim, node.log + ".temp");
    node.s->handleIOerror();
    EXPECT_EQ(slurp(victim), "keep\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(node.log + ".temp")));
    EXPECT_NE(node.body(0).find("line 5\n"), std::string::npos) << node.body(0);

    // The copy cannot be made (no such directory): the mail says so.
    EXPECT_EQ(Startd::copyLogTail(node.log.c_str(), 20, node.files.path("nodir/StartdLog.temp").c_str()), -1);
    struct stat st {};
    int fd = Startd::copyLogTail(node.log.c_str(), 2, (node.log + ".temp").c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char buf[64] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "line 4\nline 5\n");
    close(fd);
    unlink((node.log + ".temp").c_str());
}

TEST(StartdMail, CopyThatCannotBeOpenedIsReportedInTheMail) {
    MailNode node("");
    std::string missing = node.files.path("nodir/StarterLog");
    node.files.config("ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\nQUARV_ADMIN = alice\n"
                      "STARTER_LOG = " + missing + "\n");
    node.s->handleSighup();
    node.s->cancelAllTimers();
    LogCapture capture(D_ALWAYS);
    node.s->handleIOerror(2);
    std::string line = "Can't open " + missing + ".2.temp, unable to append lines from " + missing + ".2\n";
    EXPECT_NE(capture.take().find(line), std::string::npos);
    EXPECT_EQ(node.body(0), "StarterLog.2 Error attempting to write a status file on \"node23\"\n"
                            "The Quarv_startd daemon on \"node23\" is being drained.\n\n" +
                                line + "\n *** End of the last 20 lines of the \"StarterLog.2\" logfile ***\n\n");
    EXPECT_TRUE(node.drained());
}

TEST(StartdMail, LogOnStandardErrorHasNoLinesToCopy) {
    MailNode node("");
    node.files.config("ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\nQUARV_ADMIN = alice\n");
    node.s->handleSighup();
    node.s->cancelAllTimers();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    node.s->handleIOerror();
    EXPECT_FALSE(fs::exists(std::string(cwd) + "/.temp"));
    EXPECT_NE(node.body(0).find("Can't open .temp, unable to append lines from \n"), std::string::npos)
        << node.body(0);
    EXPECT_TRUE(node.drained());
}

TEST(StartdMail, AdapterAndExtensionMails) {
    const std::string hps =
        "Refer to the \"Switch Network Interface for Pavoth Pelmark High Performance Switch \nAdministration Guide "
        "and Reference\" for information on debugging the network table services problem.\n\n";
    const std::string ktb =
        "Refer to the \"Nevrun Runtime Edition, \nKTB API Programming Guide\" for information on \ndebugging the "
        "switch table problem.\n\n";
    const std::string drained = "The Quarv_startd daemon on \"node23\" is being drained.\n\n";
    const std::string resume =
        "Once the switch table problem has been corrected the startd \ncan be resumed using the command \"qvrctl -h "
        "<host> resume startd\".\n";
    const std::string head = "Error unloading the switch table on \"node23\"\n\n";
    // The high-performance-switch kind of adapter.
    struct HpsAdapter : QvSwitchAdapter {
        HpsAdapter() : QvSwitchAdapter("sn0") {}
        QV_Type sub_type() const override { return static_cast<QV_Type>(Startd::HpsAdapterType); }
    };
    HpsAdapter hps_adapter;
    QvSwitchAdapter ib_adapter("ib0");
    const struct {
        const char* config;
        QvSwitchAdapter* adapter;
        std::string body;
    } cases[] = {
        {"", &hps_adapter, head + hps},
        {"", &ib_adapter, head + ktb},
        {"DRAIN_ON_SWITCH_TABLE_ERROR = true\n", &hps_adapter, head + drained + hps + resume},
        {"DRAIN_ON_SWITCH_TABLE_ERROR = true\n", &ib_adapter, head + drained + ktb + resume},
        // The old meaning of the action's keyword.
        {"ACTION_ON_SWITCH_TABLE_ERROR = drain\n", &ib_adapter, head + drained + ktb + resume},
    };
    for (const auto& c : cases) {
        MailNode node(c.config);
        node.s->swtblErrorMail(c.adapter);
        EXPECT_EQ(node.args(0), "-s\nQuarvel Problem\n--\nalice\nbob\n");
        EXPECT_EQ(node.body(0), c.body);
    }
    MailNode node("");
    node.s->vnsdErrorMail();
    node.s->KE_ErrorMail();
    EXPECT_EQ(node.args(0), "-s\nQuarvel cannot contact VNSD on machine node23 \n--\nalice\nbob\n");
    EXPECT_EQ(node.body(0),
              "The ktb_command function timed out while trying to contact VNSD on machine node23. Check to see if "
              "VNSD is available on the machine.\n\nQuarvel will mark the switch adapters on this machine as "
              "unavailable until VNSD can be contacted.\n\n");
    EXPECT_EQ(node.args(1), "-s\nQuarvel KE Problem\n--\nalice\nbob\n");
    EXPECT_EQ(node.body(1),
              "A different version of the Kernel Extension was detected.  You will need to reboot the "
              "node,\"node23\", to get the correct Kernel Extension into effect.\n\n");
}

TEST(StartdMail, NoAdministratorsStillHandsTheMailOver) {
    MailNode node("", "");
    EXPECT_EQ(Startd::adminRecipients(), "");
    LogCapture capture(D_ALWAYS);
    node.s->KE_ErrorMail();
    EXPECT_NE(capture.take().find("Mail \"Quarvel KE Problem\" has no recipient"), std::string::npos);
}

}  // namespace

namespace {

// A step whose freeze, thaw or window traversal fails as asked; its mails
// are the real ones.
class FailingStep : public StartdStep {
public:
    bool freeze_fails = false, thaw_fails = false, windows_fail = false;
    int processTrackingState(int) override { return 0; }
    int processTrackingSuspend(int) override { return freeze_fails ? -1 : 0; }
    int processTrackingResume() override { return thaw_fails ? -1 : 0; }
    bool wlmInUse() override { return false; }
    QvAdapter* traverseSwitchTables(StepSwitchTableFunctor& f) override {
        return windows_fail ? failedTraversal(f) : nullptr;
    }
    int ignoreWallClock() override { return 0; }
    int monitorWallClock() override { return 0; }
};

}  // namespace

TEST(StartdMail, StopAndResumeFailuresMailTheCauseAndTheLogsTail) {
    const std::string first_stop =
        "Step mail.1.0 encountered an error during suspension on machine node23. Depending on the severity of this "
        "error the step may fail to restart during resume.\n";
    const std::string first_resume = "Step mail.1.0 encountered an error during resume on machine node23.\n";
    struct Case {
        const char* what;
        bool stopping;
        bool windows;
        std::string first, cause, logged;
    } cases[] = {
        {"stop FAIL_KE", true, false, first_stop,
         "The process tracking kernel extension was unable to stop\nthe job step's processes.\n",
         "Reporting job suspension error to administrators.\n"},
        {"stop FAIL_WIN", true, true, first_stop, "The job step's adapter windows could not be disabled.\n",
         "Reporting job suspension error to administrators.\n"},
        {"resume FAIL_KE", false, false, first_resume,
         "The process tracking kernel extension was unable to continue\nthe job step's processes.\n",
         "Reporting job resumption failure to administrators.\n"},
        {"resume FAIL_WIN", false, true, first_resume, "The job step's adapter windows could not be enabled.\n",
         "Reporting job resumption failure to administrators.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailNode node("");
        writeLines(node.log, 30);
        Job* job = new Job;
        job->get_ref("test");
        auto* step = new FailingStep;
        step->id(string("mail.1.0"));
        Status st;
        st.state(Status::STATE_RUNNING);
        step->status(&st);
        job->addStep(step);
        step->pid(4711);
        if (c.windows) {
            step->switchTableCount(1);
            step->isAdapterPreemptable(1);
            step->adapterType(2);
        }
        step->windows_fail = c.stopping && c.windows;
        step->freeze_fails = c.stopping && !c.windows;
        LogCapture capture(D_ALWAYS | 0x100000);
        step->stop(18);
        if (!c.stopping) {
            step->windows_fail = c.windows;
            step->thaw_fails = !c.windows;
            step->resume();
        }
        const std::string text = capture.take();
        EXPECT_NE(text.find(c.first + c.logged), std::string::npos) << text;
        EXPECT_EQ(node.args(0), "-s\nQuarvel Problem\n--\nalice\nbob\n");
        std::string want = c.first + c.cause + "\n*** The last 20 lines of the \"StartdLog\" logfile follow: ***\n\n";
        for (int i = 11; i <= 30; ++i) want += "line " + std::to_string(i) + "\n";
        want += "\n *** End of the last 20 lines of the \"StartdLog\" logfile ***\n\n";
        EXPECT_EQ(node.body(0), want);
        // One mail per failure.
        EXPECT_FALSE(fs::exists(node.drop + ".1.args"));
        step->status(nullptr);
        job->rel_ref("test");
    }
}
