// The job command file: its statements read into a job of steps, what the
// check refuses, and the reparse route that carries only what the file sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "api/common/JobCommandFile.h"
#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "sdo/tests/element_streams.h"
#include "util/QvError.h"

namespace {

// Feeds job command file text through qvparseText, or through qvparseM for a file on disk, then
// compares the resulting job with what its statements say. qvparseV is the second stage: it judges
// a job that has already parsed. The text below serves the direct parse, the read from a temporary
// file and the reparse route. In the route test a parsed job is written to a memory wire and read
// into a separately built job, which must keep its own ids, owner and cluster data while its step
// variables and task change.
const char* const ThreeSteps =
    "#!/bin/sh\n"
    "# @ job_name = reparse\n"
    "# @ executable = /bin/echo\n"
    "# @ arguments = one two\n"
    "#@class=small\n"
    "# @ environment = A=1; B=two words\n"
    "# @ wall_clock_limit = 1:00:00,30:00\n"
    "# @ notification = never\n"
    "# @ initialdir = work\n"
    "# @ cluster_input_file = /in/a, /r/a\n"
    "# @ step_name = first\n"
    "# @ queue\n"
    "# @ Executable = /bin/true\n"
    "# @ output = out.txt\n"
    "# @ checkpoint = yes\n"
    "# @ queue\n"
    "#   @   cluster_option = scale_across\n"
    "# @ QUEUE\n"
    "echo the script itself\n";

// Holds the outcome of one parse and owns it: the destructor gives up the job and the error. Tests
// use it as a local and do not copy it, since a copy would release both twice.
struct Parsed {
    Job* job = nullptr;
    QvError* error = nullptr;
    int rc = 0;
    explicit Parsed(const std::string& text) {
        // The arguments reappear in the job: "sch.example" and 7 make the id sch.example.7, and
        // /home/u1/sub becomes the submit directory, against which a relative initialdir is
        // resolved.
        rc = qvparseText(string(text.c_str()), &job, 210, 7, "sch.example", &error, "/home/u1/sub", "/spool/x.cmd", 1);
    }
    ~Parsed() {
        // The job is reference counted and is released by reference, while the error is a plain
        // heap object. Either may be null: a refused parse leaves no job, an accepted one no
        // error.
        if (job) job->rel_ref("test");
        delete error;
    }
    // Gives empty text when there is no error, so a failed assertion can still print when a call
    // returned an unexpected code without setting one.
    std::string why() const { return error ? error->message().data() : ""; }
};

// Walks the job with a cursor that the first call sets and the later ones advance. No reference is
// taken on the steps, so the pointers are good only while the caller holds the job.
std::vector<Step*> steps(Job* j) {
    std::vector<Step*> out;
    JobStep::cursor_t c = nullptr;
    for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) out.push_back(s);
    return out;
}

TEST(JobCommandFile, ThreeStepsTakeTheirStatementsAndCarryThemOn) {
    Parsed p(ThreeSteps);
    ASSERT_EQ(0, p.rc) << p.why();
    ASSERT_EQ(0, qvparseV(p.job, &p.error)) << p.why();
    EXPECT_STREQ("reparse", p.job->name().data());
    EXPECT_STREQ("sch.example.7", p.job->id().data());
    EXPECT_STREQ("/home/u1/sub", p.job->submitDir().data());
    ASSERT_EQ(1u, p.job->clusterInputFileList().size());
    // The comma-separated pair "/in/a, /r/a" is kept as one entry, with a single blank between the
    // two paths.
    EXPECT_EQ("/in/a /r/a", p.job->clusterInputFileList()[0]);
    std::vector<Step*> s = steps(p.job);
    ASSERT_EQ(3u, s.size());
    EXPECT_STREQ("sch.example.7.1", s[1]->id().data());
    EXPECT_STREQ("first", s[0]->name().data());
    // With no step_name of its own the second step is named by its index, the same 1 that ends its
    // id.
    EXPECT_STREQ("1", s[1]->name().data()) << "step_name does not carry on";
    StepVars& a = s[0]->getStepVars();
    EXPECT_STREQ("/bin/echo", a.executable.data());
    EXPECT_STREQ("one two", a.arguments.data());
    EXPECT_STREQ("small", a.jobClass.data());
    ASSERT_EQ(2, a.environment.size());
    // Entries are split at ";" and the blank after it is dropped, but the blank inside the value
    // "two words" stays.
    EXPECT_STREQ("B=two words", a.environment[1].data());
    // The limit is written hard first, then soft: 1:00:00 is 3600 seconds and 30:00 is 1800.
    EXPECT_EQ(3600, a.wallClockLimit.hard);
    EXPECT_EQ(1800, a.wallClockLimit.soft);
    EXPECT_EQ(StepVars::NOTIFY_NEVER, a.notification);
    EXPECT_STREQ("/home/u1/sub/work", a.initialDir.data());
    // The output statement comes only after the first queue statement, so the first step gets the
    // default.
    EXPECT_STREQ("/dev/null", a.output.data());
    ASSERT_NE(nullptr, s[0]->masterTask());
    EXPECT_STREQ("/bin/echo", s[0]->masterTask()->executable.data());
    EXPECT_STREQ("one two", s[0]->masterTask()->arguments.data());
    StepVars& b = s[1]->getStepVars();
    EXPECT_STREQ("/bin/true", b.executable.data());
    EXPECT_STREQ("one two", b.arguments.data()) << "values carry on to later steps";
    EXPECT_STREQ("out.txt", b.output.data());
    EXPECT_EQ(StepVars::CHECKPOINT_YES, b.checkpoint);
    // A statement reaches the steps queued after it, not those before: cluster_option stands
    // between the second and third queue statements, so only the third step has the flag. That
    // line also has extra blanks around "@", and its QUEUE is in capitals.
    EXPECT_FALSE(b.flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS));
    EXPECT_TRUE(s[2]->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS));
}

TEST(JobCommandFile, WhatTheParserAndTheCheckRefuse) {
    struct Case {
        const char* what;
        std::string text;
        int parse;  // qvparseText's result
        int check;  // qvparseV's, when the parse succeeded
        const char* says;
    };
    // Two stages refuse in different ways. A statement that cannot be read fails the parse with
    // -2; a job that reads well but is not acceptable passes the parse with 0 and fails the check
    // with -1. For example, "10,20" is a well-formed limit, but its soft value 20 is over the hard
    // 10.
    const Case cases[] = {
        {"an unknown keyword", "# @ colour = blue\n# @ queue\n", -2, 0, "line 1: unknown keyword colour"},
        {"a statement without a value", "# @ queue\n# @ executable\n", -2, 0, "line 2"},
        {"a notification word", "# @ notification = sometimes\n# @ queue\n", -2, 0, "notification"},
        {"a wall clock limit", "# @ wall_clock_limit = 1:2:3:4\n# @ queue\n", -2, 0, "wall_clock_limit"},
        {"a relative cluster file", "# @ cluster_output_file = out, /r/out\n# @ queue\n", -2, 0, "absolute"},
        {"no queue statement", "# @ executable = /bin/true\n", 0, -1, "no \"# @ queue\""},
        {"an empty class", "# @ class =\n# @ queue\n", 0, -1, "no class"},
        {"a soft limit over the hard one", "# @ wall_clock_limit = 10,20\n# @ queue\n", 0, -1, "soft wall clock"},
        {"an environment entry without a name", "# @ environment = =x\n# @ queue\n", 0, -1, "name=value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.text);
        ASSERT_EQ(c.parse, p.rc) << p.why();
        if (c.parse == 0) {
            // The error must still be null here, because the check stores into the same pointer;
            // otherwise the text examined below could be the parser's.
            EXPECT_EQ(nullptr, p.error);
            EXPECT_EQ(c.check, qvparseV(p.job, &p.error));
        } else {
            // No partial job is handed out, even when a queue statement came before the bad line,
            // as in the second case.
            EXPECT_EQ(nullptr, p.job);
        }
        ASSERT_NE(nullptr, p.error);
        EXPECT_NE(std::string::npos, p.why().find(c.says)) << p.why();
    }
}

TEST(JobCommandFile, AFileThatCannotBeReadGivesMinusOne) {
    Job* job = nullptr;
    QvError* error = nullptr;
    EXPECT_EQ(-1, qvparseM("/nonexistent/x.jcf", &job, 210, 1, "h", &error, "/", "/x", 1));
    EXPECT_EQ(nullptr, job);
    ASSERT_NE(nullptr, error);
    // 2 is ENOENT, the system's code for a file that does not exist.
    EXPECT_NE(std::string::npos, std::string(error->message().data()).find("errno = 2"));
    delete error;
    char name[] = "/tmp/qvjcf-XXXXXX";
    // mkstemp writes the chosen name over the X's, so the name has to be a writable array.
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary that closes at the end of this statement, so the whole text is in
    // the file before the parser opens it.
    std::ofstream(name) << ThreeSteps;
    EXPECT_EQ(0, qvparseM(name, &job, 210, 1, "h", &error, "/", "/x", 1));
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(3, job->stepCount());
    job->rel_ref("test");
    unlink(name);
}

// The schedd's own copy: other ids, an owner, and tasks of its own.
Job* scheddCopy(int nsteps) {
    auto* j = new Job();
    // This reference belongs to the caller, who must release it with rel_ref.
    j->get_ref("test");
    j->id(string("home.cluster.99"));
    j->number(99);
    auto* cred = new Credential();
    cred->userName(string("u1"));
    j->credential(*cred);
    auto* ci = new ClusterInfo();
    ci->submittingCluster = string("remote");
    j->clusterInfo(ci);
    for (int i = 0; i < nsteps; ++i) {
        auto* s = new Step();
        s->id(string(("home.cluster.99." + std::to_string(i)).c_str()));
        // "old" here and "/old/prog" below are marks: they show afterwards whether a step took the
        // file's values or kept its own.
        s->getStepVars().jobClass = string("old");
        auto* n = new Node();
        auto* t = new Task(Task::MASTER);
        t->executable = string("/old/prog");
        n->addTask(t);
        s->addNode(n);
        j->addStep(s);
    }
    return j;
}

TEST(ReparseRoute, OnlyWhatTheFileSetsTravelsAndIsTaken) {
    Parsed p(ThreeSteps);
    ASSERT_EQ(0, p.rc) << p.why();
    Job* mine = scheddCopy(3);
    {
        // The same method serves both directions: the parsed job writes itself to the output
        // stream, then the copy reads itself from the reader. The copy has three steps, as many as
        // were sent.
        sdotest::MemoryWire w(Job::ReparseRoute | 140);
        ASSERT_TRUE(p.job->routeFastPath(*w.out));
        ASSERT_TRUE(mine->routeFastPath(w.reader()));
    }
    // The parsed job was sch.example.7 with no owner given here, so these values can only be the
    // copy's own.
    EXPECT_STREQ("home.cluster.99", mine->id().data());
    EXPECT_EQ(99, mine->number());
    EXPECT_STREQ("u1", mine->credential()->userName().data());
    ASSERT_NE(nullptr, mine->clusterInfo());
    EXPECT_STREQ("remote", mine->clusterInfo()->submittingCluster.data());
    std::vector<Step*> s = steps(mine);
    EXPECT_STREQ("home.cluster.99.1", s[1]->id().data());
    EXPECT_STREQ("small", s[0]->getStepVars().jobClass.data());
    EXPECT_STREQ("/bin/true", s[1]->getStepVars().executable.data());
    EXPECT_TRUE(s[2]->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS));
    EXPECT_STREQ("/bin/echo", s[0]->masterTask()->executable.data());
    EXPECT_STREQ("one two", s[0]->masterTask()->arguments.data());
    mine->rel_ref("test");

    // A job of another step count takes nothing.
    Job* two = scheddCopy(2);
    {
        sdotest::MemoryWire w(Job::ReparseRoute | 100);
        ASSERT_TRUE(p.job->routeFastPath(*w.out));
        EXPECT_FALSE(two->routeFastPath(w.reader()));
    }
    // The first step still has its old class, so the refusal must come before any step is changed.
    EXPECT_STREQ("old", steps(two)[0]->getStepVars().jobClass.data());
    two->rel_ref("test");
}

}  // namespace
