// The mail of the step lifecycle: who is mailed under which notification
// setting, the exact reports in the mail drop, the remote and plain mails and
// the duration lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Fixtures.h"
#include "fwork/ClusterMailer.h"
#include "fwork/LocalMailer.h"
#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;
namespace fs = std::filesystem;

namespace {

struct Sent {
    std::string recipients, host, subject, body;
};

// Keeps mails in memory: initialize starts a blank mail, append_line adds to its body and send
// copies it into the list. A mail that is begun but not sent therefore never reaches the list.
struct CapturingMailer : Mailer {
    // Borrowed, not owned. The list belongs to whoever made the mailer and has to outlive it.
    std::vector<Sent>* out;
    Sent cur;
    explicit CapturingMailer(std::vector<Sent>* o) : out(o) {}
    // Replaces the whole record, body included, so text of an earlier mail cannot leak into the
    // next.
    void initialize(string r, string h, string s) override { cur = {r.c_str(), h.c_str(), s.c_str(), ""}; }
    void append_line(const char* format, ...) override {
        va_list ap;
        va_start(ap, format);
        // One call formats into this buffer, and vsnprintf cuts the result at 4095 characters plus
        // the terminator. A longer report line would arrive shortened, not overflow.
        char buf[4096];
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        // Nothing is put between two calls. Line ends in the captured body come from the format
        // strings or their arguments.
        cur.body += buf;
    }
    int send() override {
        out->push_back(cur);
        sent = 1;
        return 1;
    }
};

// A daemon whose two outward effects, mailing and the tracker call, end in vectors the test can
// read. The destructor stops the background work itself, because once its body is done the vectors
// are destroyed and virtual calls reach RkDaemon's own methods again.
struct MailDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~MailDaemon() override { stopBackgroundWork(); }
    std::vector<Sent> mails;
    // True routes mails into the vector above; the drop test sets it to false to exercise the real
    // local mailer.
    bool capture = true;
    std::vector<std::string> trackers;
    Mailer* newLocalMailer() override {
        // A fresh mailer for each call, all of them filling the same vector, so the vector's size
        // counts the mails sent by this daemon.
        if (capture) return new CapturingMailer(&mails);
        return RkDaemon::newLocalMailer();
    }
    // Notes the state's name in place of running a tracker; the step itself is ignored.
    void invokeTracker(ScheddStep*, Step::state_code s) override { trackers.push_back(Step::stateName(s)); }
};

// Stands for 07:33:20 UTC on 3 January 1970, later than the queue, start and completion times the
// tests use. It has the signature RkDaemon::clock expects.
time_t fixedNow() { return 200000; }

// A job with one step, its machines and the schedd's record of the step, ready to be passed to
// notifyUser. The job is not inserted into a daemon, so several rigs may use the same id as long
// as they don't need to be looked up.
struct MailRig {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    // With master set to false the step gets no node and no task, so a report has no executable or
    // arguments to print and takes its other heading.
    MailRig(const char* id, std::vector<std::string> machines, bool master = true) {
        job = new RkJob();
        job->get_ref("test");
        job->id(string(id));
        job->name(string("myjob"));
        job->submitHost(string("sub.example"));
        // In UTC this is 03:46:40 on 2 January 1970: 86400 seconds for the first day, then 13600.
        // The other times in the drop test are easiest to check from here.
        job->queued(100000);
        Credential* c = new Credential();
        c->userName(string("alice"));
        job->credential(*c);
        step = new RkStep();
        step->id(string((std::string(id) + ".0").c_str()));
        job->addStep(step);
        // Walks the names from last to first. The tests here pass a single machine, so the order
        // does not show in their results.
        for (auto it = machines.rbegin(); it != machines.rend(); ++it)
            addMachine(step, it->c_str(), Status::STATE_COMPLETED);
        if (master) {
            Node* n = new Node();
            // The master task supplies the executable and the arguments that the expected reports
            // print.
            Task* t = new Task(Task::MASTER);
            t->executable = "/bin/work";
            t->arguments = "-x 1";
            n->addTask(t);
            step->addNode(n);
        }
        // The step itself stays in the running state unless a test adds another. The final state a
        // mail is about goes to notifyUser as an argument.
        step->insertState(Step::STATE_RUNNING);
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
        ss->createMachineList();
        // Passes machine i's status of the step in as completion record i, so the index used for a
        // record is the index of its machine.
        for (int i = 0; i < ss->machineCount(); ++i) ss->setCompletionRecord(i, step->machineStatus(*ss->getQvMachine(i)));
    }
    ~MailRig() {
        // The record was built on a step of this job, so its reference goes before the job's.
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
};

// Makes the reports repeatable: a fixed clock and UTC, as the expected texts contain full dates.
class StepMail : public testing::Test {
protected:
    void SetUp() override {
        // The clock is static and so shared by all daemons of the process. The old value must be
        // read before it is replaced, or TearDown would put the fixed clock back.
        saved = RkDaemon::clock;
        RkDaemon::clock = fixedNow;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ now; localtime_r, unlike localtime, need not look
        // at it again.
        tzset();
    }
    void TearDown() override { RkDaemon::clock = saved; }
    RkDaemon::Clock saved = nullptr;
};

}  // namespace

// The setting, the mail id, the final state, the return code and the machine's message decide
// together. A vacated step under NOTIFY_COMPLETE, for example, is mailed about when its machine
// reported an error and otherwise not, while a running state gets no mail even under
// NOTIFY_ALWAYS.
TEST_F(StepMail, TheNotificationSettingDecides) {
    using N = StepVars;
    using D = RkDaemon;
    struct Row {
        StepVars::notification_t n;
        RkDaemon::MailId id;
        Step::state_code state;
        // Read as a wait status, 9 is an end by signal 9 and 0x100 a normal exit with code 1.
        // Under NOTIFY_ERROR the first is mailed and the second is not, so a nonzero value alone
        // is not enough.
        int rc;
        // Chooses the severity of the machine's message, which can bring about a mail even when
        // the return code is 0.
        bool machineError;
        bool mailed;
    } rows[] = {
        {N::NOTIFY_ALWAYS, D::MailJobTerminated, Step::STATE_VACATED, 0, false, true},
        {N::NOTIFY_ERROR, D::MailJobTerminated, Step::STATE_COMPLETED, 0, false, false},
        {N::NOTIFY_ERROR, D::MailJobTerminated, Step::STATE_COMPLETED, 9, false, true},
        {N::NOTIFY_ERROR, D::MailJobTerminated, Step::STATE_COMPLETED, 0x100, false, false},
        {N::NOTIFY_ERROR, D::MailJobNotRunnable, Step::STATE_NOTRUN, 0, false, true},
        {N::NOTIFY_ERROR, D::MailJobTerminated, Step::STATE_REMOVED, 0, true, true},
        {N::NOTIFY_ERROR, D::MailMaxRejects, Step::STATE_REJECTED, 0, false, true},
        {N::NOTIFY_ERROR, D::MailCompleteNonrestartableJob, Step::STATE_REMOVED, 0, false, true},
        {N::NOTIFY_COMPLETE, D::MailJobTerminated, Step::STATE_COMPLETED, 0, false, true},
        {N::NOTIFY_COMPLETE, D::MailJobNotRunnable, Step::STATE_NOTRUN, 0, false, true},
        {N::NOTIFY_COMPLETE, D::MailJobTerminated, Step::STATE_VACATED, 0, false, false},
        {N::NOTIFY_COMPLETE, D::MailJobTerminated, Step::STATE_VACATED, 0, true, true},
        {N::NOTIFY_ENERGY_DATA_ERROR, D::MailJobEnergyDataError, Step::STATE_COMPLETED, 0, false, true},
        {N::NOTIFY_ENERGY_DATA_ERROR, D::MailJobTerminated, Step::STATE_COMPLETED, 9, true, false},
        {N::NOTIFY_START, D::MailJobTerminated, Step::STATE_COMPLETED, 9, true, false},
        {N::NOTIFY_NEVER, D::MailMaxRejects, Step::STATE_REJECTED, 9, true, false},
        {N::NOTIFY_REF, D::MailJobTerminated, Step::STATE_COMPLETED, 9, true, false},
        {N::NOTIFY_ALWAYS, D::MailJobTerminated, Step::STATE_RUNNING, 0, false, false},
        {N::NOTIFY_ALWAYS, D::MailNone, Step::STATE_RUNNING, 0, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.n) + " " + std::to_string(r.id) + " " + std::to_string(r.state) + " " +
                     std::to_string(r.rc) + " " + std::to_string(r.machineError));
        // A new daemon for each row starts with an empty list, so the count below belongs to this
        // row. It is declared before the rig and therefore outlives it.
        MailDaemon d;
        MailRig rig("nt.1", {"m-1"});
        rig.step->getStepVars().notification = r.n;
        rig.step->rc(r.rc);
        // Both kinds of row set the same text. What differs is the severity, so a decision based
        // on a message merely being there would fail the table.
        rig.step->machineStatus(*rig.ss->getQvMachine(0))
            ->setMessage(r.machineError ? Status::MSG_ERROR : Status::MSG_INFO, string("note"));
        d.notifyUser(rig.ss, r.id, r.state);
        // Compares the exact count, which also catches a mail sent twice.
        EXPECT_EQ(r.mailed ? 1u : 0u, d.mails.size());
    }
}

TEST_F(StepMail, SwitchesAndJobKindsThatSendNothing) {
    for (int which = 0; which < 3; ++which) {
        MailDaemon d;
        MailRig rig("nt.2", {"m-1"});
        // This setting would mail a completed step, so an empty list is due to the one switch
        // chosen below.
        rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
        if (which == 0) rig.ss->setFlags(DONT_SEND_MAIL);
        if (which == 1) rig.step->mode(static_cast<Step::parallel_mode>(3));
        if (which == 2) rig.job->stepType(Job::INTERACTIVE);
        // The same call in all three rounds. A daemon flag on the record and the step's mode stop
        // the mail but not the tracker, while the interactive job type stops both.
        d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_COMPLETED);
        EXPECT_TRUE(d.mails.empty()) << which;
        // The tracker still runs for batch steps; interactive ones get nothing.
        EXPECT_EQ(which == 2 ? 0u : 1u, d.trackers.size()) << which;
    }
}

TEST_F(StepMail, RecipientsHostsAndTheRemoteMailer) {
    {
        MailDaemon d;
        MailRig rig("nt.3", {"m-1"});
        rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
        d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_COMPLETED);
        ASSERT_EQ(1u, d.mails.size());
        // With no notifyUser set, the user name of the job's credential is used. Each name is
        // followed by a space, hence the one at the end.
        EXPECT_EQ("alice ", d.mails[0].recipients);
        // The submitting host goes with a bare user name, so that the mail returns to where the
        // job came from.
        EXPECT_EQ("sub.example", d.mails[0].host);
        EXPECT_EQ("myjob", d.mails[0].subject);
    }
    {
        MailDaemon d;
        MailRig rig("nt.4", {"m-1"});
        rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
        rig.step->getStepVars().notifyUser = "bob@else.example";
        d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_COMPLETED);
        ASSERT_EQ(1u, d.mails.size());
        EXPECT_EQ("bob@else.example ", d.mails[0].recipients);
        // An explicit address already names its host. Passing the submit host along would qualify
        // it a second time.
        EXPECT_EQ("", d.mails[0].host);
    }
    {
        // Has to exist before notifyUser runs, because for a remote step the log is what this test
        // reads to see the mail's path.
        LogCapture log(0x800000000ULL | 1);
        MailDaemon d;
        MailRig rig("nt.5", {"m-1"});
        rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
        ClusterInfo* info = new ClusterInfo();
        // Marks the step as sent from another cluster. The user and cluster below then replace the
        // credential's user, alice, as the target.
        info->remoteStep = 1;
        info->submittingUser = "carol";
        info->submittingCluster = "east";
        rig.job->clusterInfo(info);
        d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_COMPLETED);
        // The capturing mailer replaces the local one alone, so an empty list shows that the
        // remote path did not use it as well.
        EXPECT_TRUE(d.mails.empty());
        EXPECT_NE(std::string::npos,
                  log.text().find("(MUSTER) sendMail: Processing remote step, setting user, carol, and creating "
                                  "RemoteMailer object for cluster east.\n"));
        EXPECT_NE(std::string::npos, log.text().find("(MUSTER) sendRemoteMail: Mail \"myjob\" for carol of cluster east"));
    }
}

TEST_F(StepMail, PlainMailWithoutUsersGoesToTheAdministrators) {
    MailDaemon d;
    d.administrators({"root", "ops"});
    // Users and subject are left empty on purpose: both have a default, and the host is filled to
    // show what becomes of it.
    string users, host("h.example"), subject, content("text\n");
    d.sendMsgMail(users, host, subject, content);
    ASSERT_EQ(1u, d.mails.size());
    EXPECT_EQ("root ops ", d.mails[0].recipients);
    // The host that was passed in is dropped once the administrators take the place of the users.
    EXPECT_EQ("", d.mails[0].host);
    // The default subject carries its own line end at this point.
    EXPECT_EQ("Quarvel Problem\n", d.mails[0].subject);
    EXPECT_EQ("text\n", d.mails[0].body);
}

TEST_F(StepMail, DurationLines) {
    MailDaemon d;
    std::vector<Sent> out;
    CapturingMailer m(&out);
    m.initialize(string(), string(), string());
    // This is 90061 seconds, printed as 1 day and 01:01:01. The label is right-aligned to 25
    // columns and the days to four.
    d.mailFormatTime(m, "Real Time:", 86400 + 3600 + 60 + 1);
    // Integer division keeps the sign in each part: -3725 gives 0 days, -1 hour, -2 minutes and -5
    // seconds, and a two-digit field leaves "-1" as it is. The text looks odd but is what callers
    // get for an end before the start.
    d.mailFormatTime(m, "Real Time:", -3725);
    // The mailer's current text is read directly, since nothing here calls send.
    EXPECT_EQ("               Real Time:   1 01:01:01\n"
              "               Real Time:   0 -1:-2:-5\n",
              m.cur.body);
}

TEST_F(StepMail, ReportsAsTheyLandInTheDrop) {
    // Must be a writable array: mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/schedd-maildrop-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    setenv("QV_MAILDROP_DIR", dir.c_str(), 1);
    // Points the real local mailer at a program that leaves each mail as a file in the directory
    // named above. Both variables must be set before the first notifyUser.
    setenv("QV_MAIL_PROGRAM", QV_MAILDROP_PROGRAM, 1);
    // Returns the mails now in the directory and deletes them, so each block sees its own. It does
    // not wait, so a mail has to be complete when notifyUser returns. The directory's order is
    // unspecified, which does no harm while a block expects a single mail.
    auto drop = [&] {
        std::vector<std::string> mails;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::ifstream in(e.path());
            std::stringstream t;
            t << in.rdbuf();
            mails.push_back(t.str());
            fs::remove(e.path());
        }
        return mails;
    };
    MailDaemon d;
    // From here on mails go through RkDaemon's own mailer, and the vector stays empty.
    d.capture = false;
    {
        MailRig rig("dr.1", {"m-1"});
        rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
        rig.step->started(100010);
        // Real Time is counted from the queue time, not from the start: 103735 - 100000 is 3735
        // seconds, or 01:02:15. Counted from the start at 100010 it would be 01:02:05.
        rig.step->completed(103735);
        // User and system time are summed in the total line: 61 + 2 seconds give 00:01:03. The
        // starter's own usage has a separate block and total.
        rig.step->stepUsage().usage().ru_utime.tv_sec = 61;
        rig.step->stepUsage().usage().ru_stime.tv_sec = 2;
        rig.step->starterUsage().usage().ru_utime.tv_sec = 1;
        rig.ss->getCompletionRecord(0)->setMessage(Status::MSG_INFO, string("exited normally"));
        d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_COMPLETED);
        std::vector<std::string> mails = drop();
        ASSERT_EQ(1u, mails.size());
        // The whole mail is compared, blank lines and padding included, so a changed label or a
        // line moved in the report fails here. The address joins the user and host that the
        // capturing mailer sees apart.
        EXPECT_EQ("To: alice@sub.example\n"
                  "Subject: myjob\n\n"
                  "\nQuarvel Job Step: dr.1.0\n"
                  "\tExecutable: /bin/work\n"
                  "\tExecutable arguments: -x 1\n"
                  "\tState for machine: m-1\n"
                  "\texited normally\n"
                  "This job step was dispatched to run 0 time(s).\n"
                  "This job step was rejected by Starter 0 time(s).\n"
                  "Submitted at: Fri Jan  2 03:46:40 1970\n"
                  "Started at: Fri Jan  2 03:46:50 1970\n"
                  "Completed at: Fri Jan  2 04:48:55 1970\n"
                  "               Real Time:   0 01:02:15\n"
                  "      Job Step User Time:   0 00:01:01\n"
                  "    Job Step System Time:   0 00:00:02\n"
                  "     Total Job Step Time:   0 00:01:03\n"
                  "\n"
                  "       Starter User Time:   0 00:00:01\n"
                  "     Starter System Time:   0 00:00:00\n"
                  "      Total Starter Time:   0 00:00:01\n"
                  "\n",
                  mails[0]);
    }
    {
        MailRig rig("dr.2", {"m-1"});
        rig.step->getStepVars().notification = StepVars::NOTIFY_ERROR;
        // The step's messages end this report as they are, after an empty line, and bring their
        // own line end. No times or usage follow.
        rig.step->messages(string("No machine can run the step.\n"));
        d.notifyUser(rig.ss, RkDaemon::MailJobNotRunnable, Step::STATE_NOTRUN);
        std::vector<std::string> mails = drop();
        ASSERT_EQ(1u, mails.size());
        EXPECT_EQ("To: alice@sub.example\nSubject: myjob\n\n"
                  "\nQuarvel Job step: dr.2.0\n\tExecutable: /bin/work\n\tExecutable arguments: -x 1\n"
                  "\nNo machine can run the step.\n",
                  mails[0]);
    }
    {
        MailRig rig("dr.3", {"m-1"}, false);
        rig.step->getStepVars().notification = StepVars::NOTIFY_ENERGY_DATA_ERROR;
        rig.step->messages(string("\nFailed to generate the energy tag.\n"));
        d.notifyUser(rig.ss, RkDaemon::MailJobEnergyDataError, Step::STATE_COMPLETED);
        std::vector<std::string> mails = drop();
        ASSERT_EQ(1u, mails.size());
        // Without a heading the body is one line end from the report and then the message, whose
        // text starts with another.
        EXPECT_EQ("To: alice@sub.example\nSubject: myjob\n\n\n\nFailed to generate the energy tag.\n", mails[0]);
    }
    {
        // Cancelled while being removed: the remover's messages, then empty.
        MailRig rig("dr.4", {"m-1"}, false);
        rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
        rig.step->insertState(Step::STATE_REMOVE_PENDING);
        rig.step->completed(100100);
        // For a step that is being removed, the messages hold who removed it, and the report puts
        // that text after "canceled by".
        rig.step->messages(string("root"));
        d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_REMOVED);
        std::vector<std::string> mails = drop();
        ASSERT_EQ(1u, mails.size());
        // The rig has no master task, and the report then calls the step interactive although the
        // job's type was not changed.
        EXPECT_NE(std::string::npos, mails[0].find("\nInteractive Quarvel Job Step: dr.4.0\n"));
        EXPECT_NE(std::string::npos, mails[0].find("The job step was canceled by root at: Fri Jan  2 03:48:20 1970\n\n"));
        EXPECT_NE(std::string::npos, mails[0].find("Exited at: Fri Jan  2 03:48:20 1970\n"));
        string left;
        // Reading the messages for the report used them up, so a second report would not repeat
        // the name.
        EXPECT_EQ(0, rig.step->getMessages(left).length());
    }
    {
        // The non-restartable report names the state under machine 0.
        MailRig rig("dr.5", {"m-2"}, false);
        rig.step->getStepVars().notification = StepVars::NOTIFY_ERROR;
        // Without a completion record there is no machine message to print; the report must manage
        // with its fixed sentence.
        rig.ss->setCompletionRecord(0, nullptr);
        d.notifyUser(rig.ss, RkDaemon::MailCompleteNonrestartableJob, Step::STATE_REMOVED);
        std::vector<std::string> mails = drop();
        ASSERT_EQ(1u, mails.size());
        EXPECT_NE(std::string::npos,
                  mails[0].find("\tState for machine: m-2\n\tNon restartable completion state.\n"));
    }
    {
        // A system hold at the rejection limit.
        MailRig rig("dr.6", {"m-3"});
        rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
        // Names the machine whose messages are given as the reason. The record is created with -1,
        // meaning none.
        rig.ss->setRejectMach(0);
        rig.ss->getCompletionRecord(0)->setMessage(Status::MSG_ERROR, string("no scratch"));
        // A second message is added to the first, not put in its place. The report writes a tab
        // before each and ends the line after the last.
        rig.ss->getCompletionRecord(0)->setMessage(Status::MSG_ERROR, string("no tmp"));
        d.notifyUser(rig.ss, RkDaemon::MailMaxRejects, Step::STATE_REMOVED);
        std::vector<std::string> mails = drop();
        ASSERT_EQ(1u, mails.size());
        // The count is the step's own. Setting the rejecting machine does not raise it, so it is
        // still 0 here.
        EXPECT_NE(std::string::npos, mails[0].find("has been canceled because it has been rejected 0 time(s).\n"));
        EXPECT_NE(std::string::npos,
                  mails[0].find("\nThe reason for the rejection is:\n\tno scratch\tno tmp\nThe job step was canceled at: "));
        EXPECT_NE(std::string::npos, mails[0].find("Please resubmit the job.\nOr contact your System Administrator.\n"));
    }
    // The environment belongs to the whole process, so later tests would otherwise still deliver
    // to the directory removed below.
    unsetenv("QV_MAIL_PROGRAM");
    unsetenv("QV_MAILDROP_DIR");
    fs::remove_all(dir);
}

namespace {

// The local mailer's header rules, without running a delivery program.
struct HeldLocalMailer : LocalMailer {
    // Both pointers lead to members of the daemon that made the mailer, so the result can still be
    // read after the mailer is gone.
    std::vector<std::string>* to;
    std::string* subj;
    HeldLocalMailer(std::vector<std::string>* t, std::string* s) : to(t), subj(s) {}
    // Replaces the delivery step alone. The addresses and the subject are read after LocalMailer
    // has applied its rules, and each mail overwrites the result of the one before.
    int send() override {
        *to = addresses();
        *subj = subject();
        return 1;
    }
};

struct HeaderDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~HeaderDaemon() override { stopBackgroundWork(); }
    std::vector<std::string> to;
    std::string subject;
    Mailer* newLocalMailer() override { return new HeldLocalMailer(&to, &subject); }
};

}  // namespace

TEST_F(StepMail, HostileNotifyUsersAndJobNamesKeepTheMailersRules) {
    HeaderDaemon d;
    MailRig rig("hd.1", {"m-1"});
    rig.step->getStepVars().notification = StepVars::NOTIFY_ALWAYS;
    // A delivery program could take a recipient with a leading dash for an option, so the mailer
    // drops it and the list stays empty.
    rig.step->getStepVars().notifyUser = "-oQ/tmp/x";
    rig.job->name(string("name\r\nBcc: all@example"));
    d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_COMPLETED);
    EXPECT_TRUE(d.to.empty());
    // Also proves that send ran, which the empty recipient list alone would not. With the CR and
    // LF removed, the rest of the name stays in the subject and cannot begin a header of its own.
    EXPECT_EQ("nameBcc: all@example", d.subject);
    rig.step->getStepVars().notifyUser = "eve\nmallory";
    d.notifyUser(rig.ss, RkDaemon::MailJobTerminated, Step::STATE_COMPLETED);
    // The line end is removed, not treated as a separator, so the result is one address and not
    // two.
    EXPECT_EQ(std::vector<std::string>{"evemallory"}, d.to);
}
