// The job query (31) and the job queue summary (231) of the in-process
// resource manager, asked by a daemon peer on loopback over trees the test
// fills: the jobs and steps each form selects, the route word each answer
// goes under, the ending integer, the counts, and what a request that
// cannot be decoded or whose seal does not hold gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FrameKit.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/QueryParms.h"
#include "fwork/AllCommands.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetListenInfo.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransAction.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/JobSummary.h"
#include "resmgr/JobQueryTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrStep.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/PeerConnection.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

namespace {

// The route words the daemon's streams carried while they encoded, taken
// where object routing asks the running transaction about each attribute.
struct Words {
    // Guards seen: allow runs on whichever daemon thread is encoding, while the test thread
    // empties the set in take.
    std::mutex m;
    std::set<RouteFlag_t> seen;
    // The hooks are installed as plain function pointers with no object behind them, so what they
    // record has to live in one shared instance.
    static Words& get() {
        static Words w;
        return w;
    }
    // Passes the question on unchanged. Without a running transaction every element is enabled.
    static int enable(TransAction* t, Element* e) { return t ? t->enableRoute(e) : 1; }
    // Records first, then answers which attributes may go out: all of them when there is no
    // transaction or it names no attributes, otherwise those found in its vector. The tests that
    // expect whole objects and the one that names attributes both rest on this answer.
    static int allow(TransAction* t, QV_Specification spec) {
        if (t == nullptr) return 1;
        // Streams that are decoding are passed over, so the word a request came in under never
        // mixes with the words of its answer.
        if (auto* in = dynamic_cast<InboundTransAction*>(t); in != nullptr && in->getStream() != nullptr &&
                                                             in->getStream()->xdrs()->x_op == XDR_ENCODE) {
            std::lock_guard<std::mutex> lk(get().m);
            get().seen.insert(in->getStream()->routeFlag());
        }
        SimpleVector<int>* specs = t->specificationVector();
        if (specs == nullptr) return 1;
        return specs->find(static_cast<int>(spec));
    }
    // Swapping leaves the set empty, so a test calls this once before asking, to drop what earlier
    // traffic left, and once after, to read the words of that answer alone.
    std::set<RouteFlag_t> take() {
        std::lock_guard<std::mutex> lk(m);
        std::set<RouteFlag_t> s;
        s.swap(seen);
        return s;
    }
};

// A global because administratorsSource is a plain function pointer: the lambda that returns this
// list cannot capture anything.
std::vector<string> g_admins;

// The field order matters: ask and the expected rows fill this by position, so {1, 0, 2, 1, 0}
// means one running, two waiting and one held.
struct Summary {
    int running, pending, waiting, held, preempted;
    bool operator==(const Summary& o) const {
        return running == o.running && pending == o.pending && waiting == o.waiting && held == o.held &&
               preempted == o.preempted;
    }
};
std::ostream& operator<<(std::ostream& os, const Summary& s) {
    return os << "{r" << s.running << " p" << s.pending << " w" << s.waiting << " h" << s.held << " x"
              << s.preempted << "}";
}

// One answer: the jobs with their steps in order, the summaries by name in
// order, the ending integer (-100: none came).
struct Answer {
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
    std::vector<std::pair<std::string, Summary>> summaries;
    // Stays at -100 when connecting, sending or decoding fails, which cannot be mistaken for the
    // 0, 1 or 2 the tests expect.
    int ending = -100;
};

// What makeStep turns into a step. The flags are hold bits, written in hexadecimal in the tables.
struct StepSpec {
    const char* id;
    Step::state_code state;
    unsigned flags;
    const char* job_class;
    const char* group;
};

class JobQuery : public testing::Test {
protected:
    // The hooks, the administrator list and the hosts file are in place before the listener
    // starts, so the first connection already meets them.
    void SetUp() override {
        Context::setTransactionHooks(&Words::enable, &Words::allow);
        saved_admins_ = UserCommand::administratorsSource;
        // Alice is the one administrator, which is why the same query ends with 1 for her and with
        // 0 for carol.
        g_admins = {"alice"};
        UserCommand::administratorsSource = [] { return g_admins; };
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmjobq-hosts-" + std::to_string(getpid()));
        {
            std::ofstream h(hosts_);
            for (int n = 80; n < 90; ++n) h << "127.0.0." << n << " rmjq" << n << "\n";
        }
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<ResMgrDaemon>();
        d_->registerCommands();
        // Port 0 lets the system choose a free port, so the number can be read only after
        // startListener has succeeded.
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
    }
    void TearDown() override {
        // The daemon must still exist for this loop. The result of deleteJob is ignored because a
        // test may have deleted the job already, and the fixture's own reference keeps j valid
        // either way until it is released last.
        for (Job* j : jobs_) {
            JobStep::cursor_t link = nullptr;
            for (Step* s = j->getFirstJobStep(link); s != nullptr; s = j->getNextJobStep(link))
                s->insertState(Step::STATE_COMPLETED);
            string id(j->id());
            d_->deleteJob(id);
            j->rel_ref("test");
        }
        d_.reset();
        // The source is a static of the class and would outlive the fixture, so the former one is
        // put back for later tests.
        UserCommand::administratorsSource = saved_admins_;
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    // The step comes back without a reference taken. A caller either hands it to a job with
    // addStep or takes a reference itself.
    static ResMgrStep* makeStep(const StepSpec& s) {
        auto* step = new ResMgrStep();
        step->id(s.id);
        step->insertState(s.state);
        step->flags(static_cast<int>(s.flags));
        step->getStepVars().jobClass = s.job_class;
        step->getStepVars().group = s.group;
        return step;
    }
    // A job the fixture releases at the end (user null: no credential).
    Job* makeJob(const char* id, const char* schedd, const char* user, const std::vector<StepSpec>& steps) {
        auto* job = new Job();
        // Taken before the job goes anywhere else, so it survives being deleted or replaced in the
        // daemon and TearDown can still walk its steps.
        job->get_ref("test");
        job->id(id);
        job->scheddHost(schedd);
        // A job without a credential has no user name, so its steps can appear under a class or
        // group but under no user.
        if (user != nullptr) {
            auto* c = new Credential();
            c->userName(user);
            job->credential(*c);
        }
        for (const StepSpec& s : steps) job->addStep(makeStep(s));
        jobs_.push_back(job);
        return job;
    }
    void addJob(const char* id, const char* schedd, const char* user, const std::vector<StepSpec>& steps) {
        // ASSERT leaves this helper only, not the test that called it: after a failure here the
        // test runs on with the job missing.
        ASSERT_EQ(d_->addJob(makeJob(id, schedd, user, steps)), 0);
    }
    // Three jobs on two schedds, and one without steps. rmb.2.0 is on user
    // hold alone (waiting), rma.3.0 held by bit 0x1 with the user hold.
    void fillTrees() {
        // Jobs go in as rma.1, rmb.2, rma.3, but unfiltered answers list them in id order: rma.1,
        // rma.3, rmb.2. The one without steps, rmc.4, appears in no answer.
        addJob("rma.1", "rma", "alice",
               {{"rma.1.0", Step::STATE_RUNNING, 0, "c1", "g1"}, {"rma.1.1", Step::STATE_IDLE, 0, "c2", "g2"}});
        addJob("rmb.2", "rmb", "bob", {{"rmb.2.0", Step::STATE_IDLE, 0x10, "c1", "g2"}});
        addJob("rma.3", "rma", "bob", {{"rma.3.0", Step::STATE_IDLE, 0x11, "c2", "g1"}});
        addJob("rmc.4", "rmc", "alice", {});
    }

    // Sealed parameters of a daemon acting for user.
    static Outgoing request(int command, const std::string& user, const std::function<void(QueryParms&)>& fill,
                            bool break_seal = false) {
        // The encoder captures by value, so it holds no reference to the arguments of request.
        return Outgoing(command).from(QV_XactCommand).to(QV_XactResd).put([=](QvStream& s) {
            auto* p = new QueryParms(CMD_FROM_USER);
            p->setCmd(command);
            p->setUid(1000);
            p->setName(user.c_str());
            fill(*p);
            // The seal comes after every setter and after fill. Changing the name afterwards is
            // what makes the seal fail, so a new parameter belongs above this line.
            enCryptData(p, p->encryptionData());
            if (break_seal) p->setName("mallory");
            // A second pointer is handed to route, so p still names the object to discard.
            Element* e = p;
            const int ok = s.route(e);
            Element::discard(p);
            return ok != 0;
        });
    }

    // Opens a fresh connection for each question and collects everything up to the ending integer.
    // On any failure the caller gets what was read so far, with ending still at -100.
    Answer ask(const Outgoing& o) {
        Answer a;
        auto c = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.81", 20);
        if (!c || !c->send(o)) return a;
        std::optional<BodyReader> r = c->readRecord();
        if (!r) return a;
        // The answer is one record holding a run of objects with no count in front; the integer is
        // what marks its end. Running out of data before it makes the read fail.
        r->read([&](QvStream& s) {
            for (;;) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || e == nullptr) return false;
                if (e->type() == QV_IntegerType) {
                    e->to_int(a.ending);
                    Element::discard(e);
                    return true;
                }
                // The casts below rely on the subtype check, as no dynamic_cast guards them. An
                // object of another kind is dropped without a trace in the answer.
                if (e->sub_type() == QV_JobType) {
                    auto* j = static_cast<Job*>(e);
                    // Ids are copied into strings of their own, because the job and its steps are
                    // discarded at the end of this turn of the loop.
                    std::vector<std::string> steps;
                    JobStep::cursor_t link = nullptr;
                    for (Step* st = j->getFirstJobStep(link); st != nullptr; st = j->getNextJobStep(link))
                        steps.emplace_back(st->id().data());
                    a.jobs.emplace_back(j->id().data(), steps);
                } else if (e->sub_type() == QV_JobSummaryType) {
                    auto* js = static_cast<JobSummary*>(e);
                    a.summaries.push_back({js->get_name().data(),
                                           {js->get_running_count(), js->get_pending_count(), js->get_waiting_count(),
                                            js->get_held_count(), js->get_preempted_count()}});
                }
                Element::discard(e);
            }
        });
        c->endOfTransmission();
        return a;
    }

    static void names(Vector<string>& to, const std::vector<const char*>& from) {
        for (const char* n : from) to.insert(string(n));
    }

    std::unique_ptr<ResMgrDaemon> d_;
    int port_ = 0;
    // One reference is held for each entry. A test that replaces a job leaves two entries with the
    // same id.
    std::vector<Job*> jobs_;
    std::filesystem::path hosts_;
    std::vector<string> (*saved_admins_)() = nullptr;
};

// Vectors rather than sets, so a comparison checks the order of jobs and steps too.
typedef std::vector<std::pair<std::string, std::vector<std::string>>> Jobs;

TEST_F(JobQuery, EachFormAnswersItsJobsWithTheChosenStepsUnderItsRouteWord) {
    fillTrees();
    // Carol, who asks, owns none of these jobs: a query shows other users' jobs as well.
    const Jobs all = {{"rma.1", {"rma.1.0", "rma.1.1"}}, {"rma.3", {"rma.3.0"}}, {"rmb.2", {"rmb.2.0"}}};
    const struct {
        const char* what;
        // With 0 and no lists everything is selected, but a filter flag with an empty list selects
        // nothing. Several flags must all match: bob's only step in class c2 is rma.3.0, whose
        // group is g1, so adding g2 leaves no job.
        int flags;
        // Host and user choose whole jobs, class and group choose steps within them: class c1
        // gives rma.1 with rma.1.0 but without rma.1.1. Job and step lists override the flags:
        // QUERY_HOST with no hosts would select nothing, yet the step rma.3.0 is answered.
        std::vector<const char*> hosts, users, classes, groups, jobs, steps;
        // Naming both rma.1 and its step rma.1.0 gives the job once, with all its steps. Steps
        // named from two jobs come in the order asked, so rmb.2 stands before rma.1 there.
        Jobs expected;
        // 0 marks a case in which no job is sent.
        RouteFlag_t word;
    } cases[] = {
        {"no lists, no filter", 0, {}, {}, {}, {}, {}, {}, all, QueryJobsRoute},
        {"all", QUERY_ALL, {}, {}, {}, {}, {}, {}, all, QueryJobsRoute},
        {"host, empty list", QUERY_HOST, {}, {}, {}, {}, {}, {}, {}, 0},
        {"host", QUERY_HOST, {"rma"}, {}, {}, {}, {}, {}, {{"rma.1", {"rma.1.0", "rma.1.1"}}, {"rma.3", {"rma.3.0"}}},
         QueryJobsRoute},
        {"user", QUERY_USER, {}, {"bob"}, {}, {}, {}, {}, {{"rma.3", {"rma.3.0"}}, {"rmb.2", {"rmb.2.0"}}},
         QueryJobsRoute},
        {"class", QUERY_CLASS, {}, {}, {"c1"}, {}, {}, {}, {{"rma.1", {"rma.1.0"}}, {"rmb.2", {"rmb.2.0"}}},
         QueryJobsRoute},
        {"group", QUERY_GROUP, {}, {}, {}, {"g2"}, {}, {}, {{"rma.1", {"rma.1.1"}}, {"rmb.2", {"rmb.2.0"}}},
         QueryJobsRoute},
        {"host and class", QUERY_HOST | QUERY_CLASS, {"rma"}, {}, {"c2"}, {}, {}, {},
         {{"rma.1", {"rma.1.1"}}, {"rma.3", {"rma.3.0"}}}, QueryJobsRoute},
        {"user and group", QUERY_USER | QUERY_GROUP, {}, {"alice"}, {}, {"g1"}, {}, {}, {{"rma.1", {"rma.1.0"}}},
         QueryJobsRoute},
        {"user, class and group", QUERY_USER | QUERY_CLASS | QUERY_GROUP, {}, {"bob"}, {"c2"}, {"g2"}, {}, {}, {}, 0},
        {"medium", QUERY_MEDIUM | QUERY_HOST, {"rmb"}, {}, {}, {}, {}, {}, {{"rmb.2", {"rmb.2.0"}}},
         QueryJobMediumRoute},
        {"a job and one of its steps", 0, {}, {}, {}, {}, {"rma.1"}, {"rma.1.0"}, {{"rma.1", {"rma.1.0", "rma.1.1"}}},
         QueryJobsRoute},
        {"steps of two jobs", 0, {}, {}, {}, {}, {}, {"rmb.2.0", "rma.1.1"},
         {{"rmb.2", {"rmb.2.0"}}, {"rma.1", {"rma.1.1"}}}, QueryJobsRoute},
        {"lists win over filters", QUERY_HOST, {}, {}, {}, {}, {}, {"rma.3.0"}, {{"rma.3", {"rma.3.0"}}},
         QueryJobsRoute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Words::get().take();
        const Answer a = ask(request(QueryJobsCmd, "carol", [&](QueryParms& p) {
            p.setFlag(c.flags);
            names(p.hostList, c.hosts);
            names(p.userList, c.users);
            names(p.classList, c.classes);
            names(p.groupList, c.groups);
            names(p.jobList, c.jobs);
            names(p.stepList, c.steps);
        }));
        EXPECT_EQ(a.jobs, c.expected);
        EXPECT_EQ(a.ending, 0);
        std::set<RouteFlag_t> words = Words::get().take();
        // The set must hold exactly this word, so an answer that mixed two words would fail. With
        // no job to send, the ending integer may leave the set empty or leave a 0 in it.
        if (c.word != 0) {
            EXPECT_EQ(words, std::set<RouteFlag_t>{c.word});
        } else {
            EXPECT_TRUE(words.empty() || words == std::set<RouteFlag_t>{0}) << "no job was routed";
        }
    }
}

TEST_F(JobQuery, IdsThatNameNothingAreLoggedAndTheRestAnswered) {
    fillTrees();
    LogCapture log(D_ALWAYS);
    const Answer a = ask(request(QueryJobsCmd, "carol", [](QueryParms& p) {
        // rmc.4 was added but has no steps, and is reported just like rma.9, which was never
        // added. The job list is answered before the step list, so rmb.2 precedes rma.3 here
        // although its id sorts later.
        names(p.jobList, {"rma.9", "rmb.2", "rmc.4"});
        names(p.stepList, {"rma.1.7", "rma.3.0"});
    }));
    EXPECT_EQ(a.jobs, (Jobs{{"rmb.2", {"rmb.2.0"}}, {"rma.3", {"rma.3.0"}}}));
    EXPECT_EQ(a.ending, 0);
    const std::string text = log.text();
    for (const char* line : {"Job rma.9 does not exist\n", "Job rmc.4 does not exist\n",
                             "Step rma.1.7 does not exist\n", "QueryJobs: by carol from rmjq81: start\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("Job rmb.2 does not exist"), std::string::npos) << text;
}

TEST_F(JobQuery, AllStepsSentIsLoggedAndTheEndingIntegerTellsTheUser) {
    fillTrees();
    // An administrator gets 1, another named user 0, an empty name 2. The integer does not limit
    // the data: all three users are sent the same number of jobs and summaries.
    const struct {
        const char* user;
        int ending;
    } cases[] = {{"alice", 1}, {"carol", 0}, {"", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        for (int command : {QueryJobsCmd, QueryJobQueueSummaryCmd}) {
            // A new capture for each command, so a line logged for one query cannot satisfy the
            // check of the next.
            LogCapture log(D_ALWAYS);
            const Answer a = ask(request(command, c.user, [](QueryParms& p) { p.setFlag(QUERY_ALL); }));
            EXPECT_EQ(a.ending, c.ending) << command;
            if (command == QueryJobsCmd) {
                EXPECT_EQ(a.jobs.size(), 3u);
                EXPECT_NE(log.text().find("QueryJobs: All steps sent\n"), std::string::npos) << log.text();
            } else {
                EXPECT_EQ(a.summaries.size(), 1u);
                EXPECT_NE(log.text().find("QueryJobQueueSummary::summaryAll(): job summary sent\n"), std::string::npos)
                    << log.text();
            }
        }
    }
}

TEST_F(JobQuery, SummariesCountOneNamePerSummaryUnderTheirRouteWords) {
    typedef std::vector<std::pair<std::string, Summary>> Rows;
    const struct {
        const char* what;
        // The rows with false must stay first: the trees are filled once, at the first row that
        // needs them, and are not emptied between rows.
        bool filled;
        int flags;
        // From the filled trees, rma.1.0 is running, rma.1.1 and rmb.2.0 are waiting and rma.3.0
        // is held, hence {1, 0, 2, 1, 0} in all. Group g1 has rma.1.0 and rma.3.0, hence {1, 0, 0,
        // 1, 0}. With empty trees the total is still one row of zeros, while a form by name has no
        // row.
        Rows expected;
        RouteFlag_t word;
    } cases[] = {
        {"all, empty tree", false, QUERY_ALL, {{"", {0, 0, 0, 0, 0}}}, QueryJobSummaryAllRoute},
        {"by user, empty tree", false, QUERY_USER, {}, 0},
        {"all", true, QUERY_ALL, {{"", {1, 0, 2, 1, 0}}}, QueryJobSummaryAllRoute},
        {"by user", true, QUERY_USER, {{"alice", {1, 0, 1, 0, 0}}, {"bob", {0, 0, 1, 1, 0}}},
         QueryJobSummaryByNameRoute},
        {"by class", true, QUERY_CLASS, {{"c1", {1, 0, 1, 0, 0}}, {"c2", {0, 0, 1, 1, 0}}},
         QueryJobSummaryByNameRoute},
        {"by group", true, QUERY_GROUP, {{"g1", {1, 0, 0, 1, 0}}, {"g2", {0, 0, 2, 0, 0}}},
         QueryJobSummaryByNameRoute},
        {"user wins over class", true, QUERY_USER | QUERY_CLASS,
         {{"alice", {1, 0, 1, 0, 0}}, {"bob", {0, 0, 1, 1, 0}}}, QueryJobSummaryByNameRoute},
        {"no name flag", true, 0, {}, 0},
    };
    bool filled = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.filled && !filled) {
            fillTrees();
            filled = true;
        }
        Words::get().take();
        const Answer a = ask(request(QueryJobQueueSummaryCmd, "carol", [&](QueryParms& p) {
            p.setFlag(c.flags);
            // The lists are no filters.
            names(p.userList, {"nobody"});
        }));
        EXPECT_EQ(a.summaries, c.expected);
        EXPECT_EQ(a.ending, 0);
        std::set<RouteFlag_t> words = Words::get().take();
        if (c.word != 0) {
            EXPECT_EQ(words, std::set<RouteFlag_t>{c.word});
        } else {
            EXPECT_TRUE(words.empty() || words == std::set<RouteFlag_t>{0});
        }
    }
}

// The summaries the daemon keeps as the trees change against a walk of the
// step tree in id order made here: after each change, every form answers
// what the walk counts, names in the order of their first step.
TEST_F(JobQuery, KeptSummariesEqualAWalkOfTheTreesAfterEachChange) {
    typedef std::vector<std::pair<std::string, Summary>> Rows;
    // Builds the expected rows from the step tree alone, without the daemon's kept summaries, so
    // that the two can disagree.
    auto walk = [&](int flag) {
        Rows rows;
        // Held until the walk is over. The continue statements below stay inside the loop, so the
        // unlock after it is always reached.
        d_->global_steppath.lock.p();
        SimpleVector<BT_Path::PList> at(0, 5);
        for (Step* s = d_->global_steppath.Path.locate_first(at); s != nullptr;
             s = d_->global_steppath.Path.locate_next(at)) {
            std::string name;
            // The total counts every step, but a name needs a step linked to a job, and a user
            // name also a credential. So rm0.7.1, a plain Step, counts in the total alone, and
            // rm0.7.0 counts under c0 and g0 but under no user.
            if (flag != QUERY_ALL) {
                auto* r = dynamic_cast<ResMgrStep*>(s);
                Job* job = r != nullptr ? r->linkedJob() : nullptr;
                if (job == nullptr) continue;
                if (flag == QUERY_USER && job->credential() == nullptr) continue;
                name = flag == QUERY_USER    ? job->credential()->userName().data()
                       : flag == QUERY_CLASS ? s->getStepVars().jobClass.data()
                                             : s->getStepVars().group.data();
            }
            // The row is made when its name is first met, even if the step counts nowhere: rma.2.2
            // is completed when it is added, and still gives its class c4 a row of zeros.
            auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == name; });
            if (row == rows.end()) row = rows.insert(rows.end(), {name, {0, 0, 0, 0, 0}});
            // A fresh summary for each step borrows the daemon's own rule for states. This test
            // therefore checks the bookkeeping, and the state table has its own test at the end.
            JobSummary one(string(""));
            QueryJobQueueSummary::update_job_summary(&one, s);
            row->second.running += one.get_running_count();
            row->second.pending += one.get_pending_count();
            row->second.waiting += one.get_waiting_count();
            row->second.held += one.get_held_count();
            row->second.preempted += one.get_preempted_count();
        }
        d_->global_steppath.lock.v();
        if (flag == QUERY_ALL && rows.empty()) rows.push_back({"", {0, 0, 0, 0, 0}});
        return rows;
    };
    // The event wants a writable id, so the text is copied. The copy lives only until the call
    // returns.
    auto state = [&](const char* id, qvr_step_state to) {
        std::string text = id;
        qvr_state_change_event_data_t data{};
        data.job_step_state = to;
        data.job_step_id = text.data();
        return d_->changeStepState(&data);
    };
    // A Step that is no ResMgrStep, for the case where no job can be reached from the step.
    auto plainStep = [](const char* id, Step::state_code st) {
        auto* s = new Step();
        s->id(id);
        s->insertState(st);
        return s;
    };
    string id;
    // A sequence, not independent cases: each change works on the trees the one before it left, so
    // neither order nor ids can be altered alone.
    const struct {
        const char* what;
        // Returns nothing, so ASSERT can be used inside. A failed one ends that change, and the
        // comparisons after it still run.
        std::function<void()> change;
    } changes[] = {
        {"filled", [&] { fillTrees(); }},
        {"a job whose steps fall between others', two classes new",
         [&] {
             // The steps are given out of order, and in id order they all fall between rma.1.1 and
             // rma.3.0. New rows for c3 and g3 must therefore appear in the middle of the answer,
             // not at its end.
             addJob("rma.2", "rma", "carol",
                    {{"rma.2.1", Step::STATE_PREEMPTED, 0, "c3", "g1"},
                     {"rma.2.0", Step::STATE_HOLD, 0, "c1", "g3"},
                     {"rma.2.2", Step::STATE_COMPLETED, 0, "c4", "g3"}});
         }},
        {"a job without a credential, and a step of no resource manager",
         [&] {
             Job* j = makeJob("rm0.7", "rm0", nullptr, {{"rm0.7.0", Step::STATE_RUNNING, 0, "c0", "g0"}});
             j->addStep(plainStep("rm0.7.1", Step::STATE_PENDING));
             ASSERT_EQ(d_->addJob(j), 0);
         }},
        {"state changes",
         [&] {
             ASSERT_EQ(state("rma.1.1", QVR_STATE_RUNNING), 0);
             // The id carries a host after the at sign and must still find step rmb.2.0.
             ASSERT_EQ(state("rmb.2.0@rmb", QVR_STATE_COMPLETED), 0);
             ASSERT_EQ(state("rma.2.2", QVR_STATE_STARTING), 0);
             ASSERT_EQ(state("rm0.7.1", QVR_STATE_IDLE), 0);
             // An id that no step has is refused and must leave every count as it was.
             ASSERT_EQ(state("rma.9.9", QVR_STATE_RUNNING), -1);
         }},
        {"a step replaced: another class, another state",
         [&] {
             ResMgrStep* s = makeStep({"rma.3.0", Step::STATE_PREEMPT_PENDING, 0, "c9", "g9"});
             // The test keeps its own reference across updateStep, so the release below does not
             // depend on what the daemon holds.
             s->get_ref("test");
             ASSERT_EQ(d_->updateStep(s), 0);
             s->rel_ref("test");
             // The change of state has to move the count of the new step, under c9 and g9, not
             // that of the step it replaced.
             ASSERT_EQ(state("rma.3.0", QVR_STATE_RUNNING), 0);
         }},
        {"a job replaced: another user, a step fewer",
         [&] {
             // The new rma.1 lacks rma.1.0, so that step's running count must go. Alice keeps just
             // rmc.4, which has no steps, and so drops out of the rows by user. The flags 0x11
             // turn the idle rma.1.1 from waiting to held.
             Job* j = makeJob("rma.1", "rma", "dave", {{"rma.1.1", Step::STATE_IDLE, 0x11, "c2", "g2"}});
             ASSERT_EQ(d_->updateJob(j), 0);
         }},
        {"a job moved to another schedd",
         [&] {
             id = "rma.2";
             string to("rmb");
             ASSERT_EQ(d_->changeJobMgr(id, to), 0);
         }},
        {"a job deleted: its user's first step is another's",
         [&] {
             id = "rmb.2";
             ASSERT_EQ(d_->deleteJob(id), 0);
         }},
        {"a job whose step id is taken, then deleted with the step under that id",
         [&] {
             // The new job brings a step whose id, rma.2.0, the tree already has from job rma.2.
             // Adding it must succeed, and the kept counts must follow whatever the tree then
             // holds.
             Job* j = makeJob("rmz.8", "rmz", "erin", {{"rma.2.0", Step::STATE_RUNNING, 0, "c8", "g8"}});
             ASSERT_EQ(d_->addJob(j), 0);
             ASSERT_EQ(state("rma.2.0", QVR_STATE_COMPLETED), 0);
             id = "rmz.8";
             ASSERT_EQ(d_->deleteJob(id), 0);
         }},
        {"every step ended and its job deleted",
         [&] {
             // Steps rma.1.0, rmb.2.0 and rma.2.0 are not listed, as the earlier changes took them
             // away. Job rmc.4 stays, but without steps it counts nowhere.
             for (const char* s : {"rma.1.1", "rma.2.1", "rma.2.2", "rma.3.0", "rm0.7.0", "rm0.7.1"})
                 ASSERT_EQ(state(s, QVR_STATE_COMPLETED), 0) << s;
             for (const char* j : {"rma.1", "rma.2", "rma.3", "rm0.7"}) {
                 id = j;
                 ASSERT_EQ(d_->deleteJob(id), 0) << j;
             }
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        // All four forms are checked after each change, since one change can be right in the total
        // and wrong under a name.
        for (int flag : {QUERY_ALL, QUERY_USER, QUERY_CLASS, QUERY_GROUP}) {
            SCOPED_TRACE(flag);
            const Rows expected = walk(flag);
            const Answer a = ask(request(QueryJobQueueSummaryCmd, "carol", [&](QueryParms& p) { p.setFlag(flag); }));
            EXPECT_EQ(a.summaries, expected);
            EXPECT_EQ(a.ending, 0);
        }
    }
    const Answer all = ask(request(QueryJobQueueSummaryCmd, "carol", [](QueryParms& p) { p.setFlag(QUERY_ALL); }));
    EXPECT_EQ(all.summaries, (Rows{{"", {0, 0, 0, 0, 0}}})) << "nothing is left counted";
    // A name goes with its last step. Had it been kept with zero counts, this answer would hold
    // rows of zeros.
    const Answer users = ask(request(QueryJobQueueSummaryCmd, "carol", [](QueryParms& p) { p.setFlag(QUERY_USER); }));
    EXPECT_TRUE(users.summaries.empty()) << "no name is left";
}

// A request that names attributes gets only those; one naming none gets
// whole objects (the other tests).
TEST_F(JobQuery, NamedAttributesAloneAreSent) {
    fillTrees();
    const Answer jobs = ask(request(QueryJobsCmd, "carol", [](QueryParms& p) {
        p.setFlag(QUERY_ALL);
        // With the job id alone named, the step list is not sent, so each job arrives with no
        // steps.
        p.specList.insert(QV_VarJobId);
    }));
    EXPECT_EQ(jobs.jobs, (Jobs{{"rma.1", {}}, {"rma.3", {}}, {"rmb.2", {}}})) << "no step list";
    const Answer summary = ask(request(QueryJobQueueSummaryCmd, "carol", [](QueryParms& p) {
        p.setFlag(QUERY_ALL);
        // The full total is {1, 0, 2, 1, 0}. The two waiting and the one held are not sent, so the
        // peer's new object shows 0 for them.
        p.specList.insert(QV_VarJobSummaryName);
        p.specList.insert(QV_VarJobSummaryRunningCount);
    }));
    EXPECT_EQ(summary.summaries, (std::vector<std::pair<std::string, Summary>>{{"", {1, 0, 0, 0, 0}}}))
        << "the waiting and held counts stay home";
}

TEST_F(JobQuery, ARequestThatCannotBeDecodedOrWhoseSealFailsGetsTheEndingIntegerAlone) {
    fillTrees();
    for (int command : {QueryJobsCmd, QueryJobQueueSummaryCmd}) {
        SCOPED_TRACE(command);
        // With a seal that holds, alice would end with 1 as an administrator. Here she gets 2 like
        // the requests without parameters, so a name whose seal fails counts for nothing.
        const struct {
            const char* what;
            Outgoing request;
            const char* logged;
        } cases[] = {
            {"no parameters", Outgoing(command).from(QV_XactCommand).to(QV_XactResd), "Cannot receive query parameters"},
            {"an integer", Outgoing(command).from(QV_XactCommand).to(QV_XactResd).putInt(QUERY_ALL),
             "Cannot receive query parameters"},
            {"a broken seal", request(command, "alice", [](QueryParms& p) { p.setFlag(QUERY_ALL); }, true),
             "Error found processing Query command\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            LogCapture log(D_ALWAYS);
            const Answer a = ask(c.request);
            EXPECT_TRUE(a.jobs.empty());
            EXPECT_TRUE(a.summaries.empty());
            EXPECT_EQ(a.ending, 2) << "no user is known";
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
            // A query logs its start line with the user's name once it is accepted, so its absence
            // shows that the request was turned away before that.
            EXPECT_EQ(log.text().find(": start\n"), std::string::npos) << log.text();
        }
    }
}

// The summary's count of one step, row by row of the state table.
TEST(JobSummaryCount, EachStateAndHoldCountsWhereItBelongs) {
    // The order is that of the counts array below, as the value serves as its index. None is 5,
    // past the last index, so all five counts must then be 0.
    enum Kind { Running, Pending, Waiting, Held, Preempted, None };
    // An idle or unexpanded step is held only if bit 0x1 is set together with 0x2, 0x8, 0x10 or
    // 0x8000: 0x11 is held, while 0x1, 0x10 and 0x1 | 0x4 are waiting. In the other states the
    // flags do not matter, so a running step with 0x11 still counts as running.
    const struct {
        Step::state_code state;
        unsigned flags;
        Kind kind;
    } cases[] = {
        {Step::STATE_IDLE, 0, Waiting},
        {Step::STATE_IDLE, 0x10, Waiting},
        {Step::STATE_IDLE, 0x1, Waiting},
        {Step::STATE_IDLE, 0x8, Waiting},
        {Step::STATE_IDLE, 0x1 | 0x10, Held},
        {Step::STATE_IDLE, 0x1 | 0x2, Held},
        {Step::STATE_IDLE, 0x1 | 0x8, Held},
        {Step::STATE_IDLE, 0x1 | 0x8000, Held},
        {Step::STATE_IDLE, 0x1 | 0x4, Waiting},
        {Step::STATE_UNEXPANDED, 0, Waiting},
        {Step::STATE_UNEXPANDED, 0x1 | 0x10, Held},
        {Step::STATE_PENDING, 0, Pending},
        {Step::STATE_STARTING, 0x11, Pending},
        {Step::STATE_PREEMPT_PENDING, 0, Pending},
        {Step::STATE_RESUME_PENDING, 0, Pending},
        {Step::STATE_RUNNING, 0x11, Running},
        {Step::STATE_HOLD, 0, Held},
        {Step::STATE_DEFERRED, 0, Held},
        {Step::STATE_NOTQUEUED, 0, Held},
        {Step::STATE_PREEMPTED, 0, Preempted},
        {Step::STATE_COMPLETE_PENDING, 0, None},
        {Step::STATE_COMPLETED, 0, None},
        {Step::STATE_REMOVED, 0x11, None},
        {Step::STATE_SUBMISSION_ERR, 0, None},
        {Step::STATE_MIGRATE_PENDING, 0, None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Step::stateName(c.state)) + " flags " + std::to_string(c.flags));
        auto* step = new ResMgrStep();
        // No daemon or job is involved, so this reference is what the release at the end of the
        // row gives back.
        step->get_ref("test");
        step->insertState(c.state);
        step->flags(static_cast<int>(c.flags));
        // A new summary for each row, so that a count of 1 can come only from this step.
        JobSummary s(string("x"));
        QueryJobQueueSummary::update_job_summary(&s, step);
        const int counts[] = {s.get_running_count(), s.get_pending_count(), s.get_waiting_count(),
                              s.get_held_count(), s.get_preempted_count()};
        for (int k = 0; k < 5; ++k) EXPECT_EQ(counts[k], k == c.kind ? 1 : 0) << k;
        step->rel_ref("test");
    }
}

}  // namespace
