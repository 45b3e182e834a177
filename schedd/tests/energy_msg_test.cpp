// Energy reports: the flag words, the report's lines, the output path and
// its directory check as the owner, the refusal texts, and the handler
// thread that writes the queue in order as the owner or mails what it
// cannot write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "EnergyFixtures.h"
#include "energy/QvEnergyTag.h"
#include "schedd/EnergyMsg.h"
#include "schedd/EnergyOutputFile.h"
#include "thread/Event.h"
#include "thread/Thread.h"

using namespace energytest;
namespace fs = std::filesystem;

namespace {

// The uid the tests expect for the account "nobody", which owns the steps they run. The file owner
// check below fails on a host where that account has another uid.
constexpr uid_t kNobody = 65534;

// A file that can't be opened gives the same empty string as an empty file. Polling can therefore
// start before the handler has made the file, but a test for an empty file must ask whether it
// exists.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls until the file holds want (or the generous deadline passes).
bool waitForText(const std::string& path, const std::string& want) {
    // 3000 rounds of 10 ms give at least 30 seconds. The whole text is compared, so a half-written
    // file polls on and a file with extra text runs into the deadline.
    for (int i = 0; i < 3000; ++i) {
        if (slurp(path) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class EnergyMsgs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/schedd-energy-msg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp makes the directory with mode 0700 for its creator. Steps owned by nobody have
        // to create their output files in it, so it is opened to everyone; chmod, unlike a
        // creation mode, is not narrowed by the umask.
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    }
    void TearDown() override {
        // With the error_code form a failed removal is ignored instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string dir;
};

// A finished step with fixed figures: 1000 s run (1050 less 50 suspended),
// 360 W on average.
void fixedStep(OwnedStep& o) {
    RkStep* s = o.step;
    s->started(5000);
    s->completed(6050);
    s->dispatchAccumPreemptTime(50);
    // 360 W over the 1000 s run is 360000 J, and divided by 3600000 J per kWh that is the 0.100000
    // kWh expected for engcons.
    s->stepPowerConsumption(360);
    // Held in joules: 7200000 / 3600000 gives the 2.000000 kWh expected for engsaved.
    s->stepPowerSaved(7200000);
    s->stepMaxPower(410.5);
    s->estimatedPower(300.25);
    s->estimatedTime(900);
    // The running, requested, default and nominal frequencies all differ in the report test (1800,
    // 1900, 2000, 2400), so a line that took the wrong one would show.
    s->runningFrequency(1800);
    s->timeVariation(5.5);
    s->energySavingReq(-10);
    // These four counters are set here, yet the report prints "-" for them until a test also calls
    // HPM(1).
    s->stepCPI(1.25);
    s->stepGIPS(2.5);
    s->stepGBS(3.75);
    s->stepGFLOPS(4.5);
    // The report adds a line break of its own after this text, which is why the expected engevent
    // lines end in two.
    s->energyErrMsg() = "it went well\n";
    o.vars().energyPolicyTag = "root.t1";
    o.vars().EnergyCPUFrequency = 1900;
}

// Runs the same two steps for each check: the words become flag bits, and the flags choose the
// lines. A null tag is allowed, and engtag then adds nothing.
std::string report(EnergyDaemon& d, OwnedStep& o, const char* words, QvEnergyTag* tag = nullptr) {
    string list(words);
    int64_t flags = 0;
    d.genEngDataFlags(list, flags);
    EnergyMsg* m = new EnergyMsg();
    m->get_ref("test");
    d.genEnergyData(o.step, m, tag, flags);
    // The text is copied out before the reference is released, because the message may end with
    // its last reference.
    std::string text = m->msg.c_str();
    m->rel_ref("test");
    return text;
}

}  // namespace

// Words match in either case and may be parted by tabs or several blanks. Each word adds one bit:
// jobid, userid and tagname are 2 + 4 + 8 = 0xe, and engevent with gflops is 0x800000 + 0x200000.
// Unknown words add nothing, and "all" sets every bit, hence -1.
TEST_F(EnergyMsgs, FlagWords) {
    EnergyDaemon d;
    struct Case {
        const char* list;
        int64_t flags;
    } cases[] = {
        {"", 0},
        {"none", 0},
        {"bogus words", 0},
        {"JobName", 0x1},
        {"jobid\tUSERID  tagname", 0xe},
        {"jobname all", -1},
        {"engevent gflops", 0xa00000},
    };
    for (const Case& c : cases) {
        string l(c.list);
        // Starts at a value no case expects, so a list without a known word passes if the call
        // itself stores 0.
        int64_t f = 99;
        d.genEngDataFlags(l, f);
        EXPECT_EQ(c.flags, f) << c.list;
    }
}

// The table is in the order of the report, and its rows also follow the flag bits: jobname is bit
// 0 and engevent, the 24th row, is bit 23. A new row must go where its line is printed, since the
// rows are joined below to form the expected full report.
TEST_F(EnergyMsgs, EveryReportLine) {
    EnergyDaemon d;
    d.defaultFrequency(2000);
    d.nominalFrequency(2400);
    OwnedStep o("r.1", "root");
    fixedStep(o);
    const std::string head = "=================== Job Energy Report ===================\n";
    const std::string tail = "=========================================================\n\n";
    struct Case {
        const char* word;
        const char* text;
    } cases[] = {
        {"jobname", "            Job Name: job-r.1\n"},
        {"jobid", "             Step ID: r.1.0\n"},
        {"userid", "           User(uid): root(0) \n"},
        {"tagname", "     Energy Tag Name: root.t1\n"},
        {"nomfreq", "   Nominal Frequency: 2400 KHz\n"},
        {"deffreq", "   Default Frequency: 2000 KHz\n"},
        {"runfreq", "   Running Frequency: 1800 KHz\n"},
        {"jcffreq", "            JCF Freq: 1900 KHz\n"},
        {"engcons", "  Energy Consumption: 0.100000 kWh\n"},
        {"engsaved", "        Energy Saved: 2.000000 kWh\n"},
        {"realtime", "  Job Execution Time: 1000 Seconds\n"},
        {"esttime", "         Ested. Time: 900 Seconds\n"},
        {"maxpower", "       Maximum Power: 410.50 W\n"},
        {"realpower", ""},
        {"estpower", "        Ested. Power: 300.25 W\n"},
        {"totalnodes", "         Total Nodes: 0\n"},
        {"timevar", "   Time Variation(%): 5.50\n"},
        {"engsavreq", "  Energy Save Req(%): -10.00\n"},
        {"cpi", "                 CPI: -\n"},
        {"gips", "                GIPS: -\n"},
        {"gbs", "                 GBS: -\n"},
        {"gflops", "              GFLOPS: -\n"},
        {"engtag", ""},
        {"engevent", "  Energy Job Message:\nit went well\n\n"},
    };
    std::string all;
    for (const Case& c : cases) {
        // realpower and engtag without a tag print no line of their own, but a flag is set, so the
        // head and the closing rule still appear.
        EXPECT_EQ(head + c.text + tail, report(d, o, c.word)) << c.word;
        all += c.text;
    }
    EXPECT_EQ(head + all + tail, report(d, o, "jobname all"));
    // With counters, the policy lines, and a tag.
    o.step->HPM(1);
    // With this set, timevar also brings the two policy lines, which its report in the table did
    // not have.
    o.vars().minimizeEnergy = 1;
    EXPECT_EQ(head +
                  "   Time Variation(%): 5.50\n    Min. Time Policy: No\n  Min. Energy Policy: Yes\n"
                  "                 CPI: 1.25\n                GIPS: 2.50\n                 GBS: 3.75\n"
                  "              GFLOPS: 4.50\n" +
                  tail,
              report(d, o, "timevar cpi gips gbs gflops"));
    QvEnergyTag tag("t1", "root");
    // Saving and degradation of 0 make this the default row. Without such a row format_etag
    // returns an empty string, and the comparison would no longer show where the content is
    // placed.
    tag.addFrequency(2000, 200, 0, 1000, 0);
    EXPECT_EQ(head + "\n  Energy Tag Content:\n" + tag.format_etag(0) + "\n" + tail, report(d, o, "engtag", &tag));
    // Nothing selected: no text at all; a long text is cut at 4095.
    EXPECT_EQ("", report(d, o, "bogus"));
    // The text alone is longer than the limit, so the cut also takes the closing rule. The size is
    // all that can be compared.
    o.step->energyErrMsg() = string(std::string(5000, 'x').c_str());
    EXPECT_EQ(4095u, report(d, o, "engevent").size());
}

// Code 226 puts the step's tag into its text and code 230 the name of the step's owner; the others
// are fixed. 232 stands for a code without a text and must give an empty string.
TEST_F(EnergyMsgs, RefusalTexts) {
    EnergyDaemon d;
    OwnedStep o("x.1", "root");
    o.vars().energyPolicyTag = "alice.t1";
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {224, "ERROR: Invalid value of set_frequency is set in JCF.\n"},
        {225, "ERROR: Can't get the available frequency from energy tag, reject the job.\n"},
        {226, "ERROR: Can't find the energy tag alice.t1, reject the job.\n"},
        {227, "ERROR: Can't get the uid of user, reject the job\n"},
        {228, "ERROR: The keyword set_frequency is not allowed to use in JCF.\n"},
        {229, "ERROR: No energy tag is specified.\n"},
        {230, "ERROR: User root can't access the path, reject the job\n"},
        {231, "ERROR: Keyword minimize_time_to_solution can't be used when system is running in normal frequency.\n"},
        {232, ""},
    };
    for (const Case& c : cases) {
        string out;
        d.composeErrorEngMessage(o.step, out, c.code);
        EXPECT_STREQ(c.text, out.c_str()) << c.code;
    }
}

TEST_F(EnergyMsgs, OutputPathsAndTheDirectoryCheck) {
    // The check and the writing act as the step's owner, and a process has to be root to take on
    // another user's identity.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EnergyDaemon d;
    OwnedStep o("p.1", "nobody");
    o.vars().initialDir = string(dir.c_str());
    o.vars().energyOutputFile = "out/energy.txt";
    EXPECT_EQ(dir + "/out/energy.txt", RkDaemon::energyOutputPath(o.step));
    // Energy off: nothing is checked.
    EXPECT_EQ(0, d.chk_energy_output_path(o.step));
    // Until now the missing directory "out" went unnoticed; from here on the same call looks at
    // the directory.
    d.energyEnabled(true);
    // "open" belongs to root with mode 0755, so nobody can enter it but not create files there,
    // and it still passes: the check is about reaching the directory. "closed" shuts out everyone
    // but root. A umask that strips the bits for others would make both alike.
    ASSERT_EQ(0, mkdir((dir + "/open").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/closed").c_str(), 0700));
    // A plain file in the place of a directory has to be refused in the same way as a missing or
    // closed one.
    std::ofstream(dir + "/plain") << "x";
    struct Case {
        std::string file;
        int rc;
    } cases[] = {
        {"open/e.txt", 0},
        {"/energy.txt", 0},
        {"closed/e.txt", 230},
        {"plain/e.txt", 230},
        {"missing/e.txt", 230},
        {"e.txt", 0},
        // Another errno (a name too long) is left to the write.
        {std::string(300, 'n') + "/e.txt", 0},
    };
    // None of the named output files exists, which shows that the directory part is what counts.
    // For "e.txt" that is the initial directory, and for "/energy.txt" it is the root directory.
    for (const Case& c : cases) {
        o.vars().energyOutputFile = string(c.file.c_str());
        EXPECT_EQ(c.rc, d.chk_energy_output_path(o.step)) << c.file;
    }
}

TEST_F(EnergyMsgs, TheHandlerWritesInOrderAsTheOwnerOrMails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EnergyDaemon d;
    d.energyEnabled(true);
    OwnedStep o("h.1", "nobody");
    o.vars().initialDir = string(dir.c_str());
    o.vars().energyOutputFile = "energy.txt";
    o.vars().energyDataList = "jobid";
    // The step's message and word list change right after each call, while earlier reports may
    // still be waiting. The expected text holds if each report is composed during the call and not
    // when the handler gets to it.
    for (int i = 0; i < 5; ++i) {
        o.step->energyErrMsg() = string(std::to_string(i).c_str());
        o.vars().energyDataList = i % 2 ? "jobid engevent" : "engevent";
        d.handleEnergyData(o.step, nullptr);
    }
    // Rounds 1 and 3 ask for jobid as well. The step ID line therefore stands in every second
    // report, and a swapped pair would show in the numbers and in the layout.
    std::string want;
    for (int i = 0; i < 5; ++i) {
        want += "=================== Job Energy Report ===================\n";
        if (i % 2) want += "             Step ID: h.1.0\n";
        want += "  Energy Job Message:\n" + std::to_string(i) + "\n";
        want += "=========================================================\n\n";
    }
    const std::string path = dir + "/energy.txt";
    ASSERT_TRUE(waitForText(path, want)) << slurp(path);
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The test runs as root, so this uid shows that the file was created under the owner's
    // identity.
    EXPECT_EQ(kNobody, st.st_uid);

    // An empty list: the file is opened (made) and nothing is written.
    o.vars().energyOutputFile = "empty.txt";
    o.vars().energyDataList = "";
    d.handleEnergyData(o.step, nullptr);
    // Waits for the file to exist, since comparing its text would give an empty string before it
    // is made as well.
    for (int i = 0; i < 3000 && !fs::exists(dir + "/empty.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(dir + "/empty.txt"));

    // A link to a root file is not followed: the write fails, the file stays,
    // and with energy error notification the report is mailed.
    const std::string rootFile = dir + "/root-owned";
    std::ofstream(rootFile) << "keep";
    // The mode lets anyone write, so permissions would not stop the owner. If the text survives,
    // it is because the link was refused.
    ASSERT_EQ(0, chmod(rootFile.c_str(), 0666));
    ASSERT_EQ(0, symlink(rootFile.c_str(), (dir + "/link.txt").c_str()));
    // With notifyUser set the mail goes to that name with no host. When it is empty the mail goes
    // to the step's owner at the submitting host.
    struct Case {
        const char* notifyUser;
        const char* to;
        const char* host;
    } cases[] = {{"carol", "carol", ""}, {"", "nobody", "submit.example"}};
    // sentMails keeps the mails of earlier rounds, so each round waits for one more than before
    // and then looks at the last.
    size_t mails = 0;
    for (const Case& c : cases) {
        o.vars().energyOutputFile = "link.txt";
        o.vars().energyDataList = "jobid";
        o.vars().notification = StepVars::NOTIFY_ENERGY_DATA_ERROR;
        o.vars().notifyUser = c.notifyUser;
        d.handleEnergyData(o.step, nullptr);
        ++mails;
        for (int i = 0; i < 3000 && d.sentMails().size() < mails; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<Sent> sent = d.sentMails();
        ASSERT_EQ(mails, sent.size());
        EXPECT_EQ(c.to, sent.back().to);
        EXPECT_EQ(c.host, sent.back().host);
        EXPECT_EQ("h.1.0", sent.back().subject);
        EXPECT_EQ("Can't write energy data to the output file " + dir +
                      "/link.txt.\n\n=================== Job Energy Report ===================\n"
                      "             Step ID: h.1.0\n=========================================================\n\n",
                  sent.back().body);
    }
    // Both mails have arrived by now, and each is sent after its write has failed, so no attempt
    // is still running.
    EXPECT_EQ("keep", slurp(rootFile));
}

namespace {

// Holds the first message's write until the test lets it go.
struct HeldDaemon : EnergyDaemon {
    // Guards holding, release and written, which the handler thread and the test both use.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::vector<std::string> written;
    int handle_event_data(EnergyMsg* msg) override {
        {
            std::unique_lock<std::mutex> g(m);
            // Nothing is written yet, so this is the first message. Later ones pass straight
            // through.
            if (written.empty()) {
                holding = true;
                cv.notify_all();
                // The wait gives up m while it sleeps, which lets the test read holding and set
                // release. The predicate covers spurious wake-ups.
                cv.wait(g, [this] { return release; });
            }
            written.push_back(msg->step_id.c_str());
            cv.notify_all();
        }
        // This override takes the place of the real writing, so it also has to drop the reference
        // that came with the message. The one taken in the test's queue helper is released there.
        msg->rel_ref("test");
        return 0;
    }
};

}  // namespace

TEST_F(EnergyMsgs, QueueingNeverWaitsForAFile) {
    HeldDaemon d;
    auto queue = [&d](const char* id) {
        EnergyMsg* m = new EnergyMsg();
        // The caller's own reference keeps m alive until enQueueEnergyMsg has returned, however
        // fast the handler finishes with it.
        m->get_ref("test");
        m->step_id = id;
        const int rc = d.enQueueEnergyMsg(m);
        m->rel_ref("test");
        return rc;
    };
    ASSERT_EQ(0, queue("first"));
    {
        std::unique_lock<std::mutex> g(d.m);
        // Without this wait the second message could be queued before the handler is busy, and its
        // quick return would prove nothing.
        ASSERT_TRUE(d.cv.wait_for(g, std::chrono::seconds(30), [&d] { return d.holding; }));
    }
    // The handler holds a write: queueing still returns.
    auto second = std::async(std::launch::async, [&] { return queue("second"); });
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(0, second.get());
    {
        std::unique_lock<std::mutex> g(d.m);
        // Set under m, so the handler can't miss it between testing the predicate and going to
        // sleep.
        d.release = true;
        d.cv.notify_all();
        ASSERT_TRUE(d.cv.wait_for(g, std::chrono::seconds(30), [&d] { return d.written.size() == 2; }));
        EXPECT_EQ((std::vector<std::string>{"first", "second"}), d.written);
    }
}

// This report is laid out differently from the one genEnergyData makes: the step ID line has two
// blanks fewer in front and the message heading is not indented. Its text is the one for code 226,
// with the tag name filled in.
TEST_F(EnergyMsgs, TheArrivalErrorReport) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EnergyDaemon d;
    OwnedStep o("e.1", "nobody");
    o.vars().initialDir = string(dir.c_str());
    o.vars().energyOutputFile = "err.txt";
    o.vars().energyPolicyTag = "bob.t9";
    EnergyMsg* m = new EnergyMsg();
    m->get_ref("test");
    EXPECT_EQ(0, d.writeErrEngInfo(o.step, m, 226));
    m->rel_ref("test");
    // A call without step and message is accepted and returns 0.
    EXPECT_EQ(0, d.writeErrEngInfo(nullptr, nullptr, 226));
    ASSERT_TRUE(waitForText(dir + "/err.txt",
                            "=================== Job Energy Report ===================\n"
                            "           Step ID: e.1.0\nEnergy Job Message:\n"
                            "ERROR: Can't find the energy tag bob.t9, reject the job.\n"
                            "=========================================================\n\n"));
}

namespace {

// Counts what it was given to write.
struct CountingDaemon : EnergyDaemon {
    // The handler thread uses the members below: it ends before they go.
    ~CountingDaemon() override { stopEnergyHandler(); }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> written;
    int handle_event_data(EnergyMsg* msg) override {
        {
            std::lock_guard<std::mutex> g(m);
            // The ID is copied into a string of the daemon's own before the message is released
            // below.
            written.push_back(msg->step_id.c_str());
        }
        cv.notify_all();
        msg->rel_ref("test");
        return 0;
    }
};

// Keeps a thread alive until released; the test waits for it to leave
// before the event goes, so the thread never touches a destroyed event.
struct Hold {
    Event release;
    std::promise<void> left;
    // Must be declared after left, because members are initialised in the order of their
    // declaration and this one is taken from the promise.
    std::future<void> hasLeft = left.get_future();
    bool started = false;
    ~Hold() {
        release.post(0);
        // Without a started thread nobody would fulfil the promise, and the wait would not end.
        if (started) hasLeft.wait();
    }
};

void holdThread(void* h) {
    auto* hold = static_cast<Hold*>(h);
    hold->release.wait();
    // Has to be the last use of hold, since the destructor may go on and end the object as soon as
    // this is set.
    hold->left.set_value();
}

}  // namespace

TEST_F(EnergyMsgs, AHandlerThatCouldNotStartIsStartedAtTheNextMessage) {
    Hold hold;
    // A limit of 0 lifts the restriction, as the end of this test relies on. With no thread
    // running, a limit equal to the count would be 0 and refuse nothing, so one thread is kept
    // alive.
    if (Thread::active_thread_count() == 0) {
        ASSERT_GE(Thread::start(Thread::default_attrs, holdThread, &hold, Thread::NO_CONFIG_LOCK_AT_STARTUP, "hold"), 0);
        hold.started = true;
    }
    for (int i = 0; i < 3000 && Thread::active_thread_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CountingDaemon d;
    auto queue = [&d](const char* id) {
        EnergyMsg* m = new EnergyMsg();
        m->get_ref("test");
        m->step_id = id;
        const int rc = d.enQueueEnergyMsg(m);
        m->rel_ref("test");
        return rc;
    };
    // The limit equals the number of running threads, so the handler's start is one too many.
    Thread::set_thread_limit(Thread::active_thread_count());
    EXPECT_EQ(-1, queue("refused"));
    Thread::set_thread_limit(0);
    EXPECT_EQ(0, queue("taken"));
    {
        std::unique_lock<std::mutex> g(d.m);
        ASSERT_TRUE(d.cv.wait_for(g, std::chrono::seconds(30), [&d] { return !d.written.empty(); }));
        // The refused message is not kept for later: after the successful start just the new one
        // is written.
        EXPECT_EQ((std::vector<std::string>{"taken"}), d.written);
    }
}
