// The starter table in process with recording steps: lookups and references,
// admission and removal with their starter slots, the start decision, the
// orders over the table and the shutdown count and wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fwork/ConnectionStream.h"
#include "job/CpuUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/tests/RecordingStep.h"
#include "thread/tests/LogCapture.h"
#include "util/SysRoot.h"

namespace {

using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

std::vector<string> stepsOf(const StarterSlots::Runclass* c) {
    std::vector<string> out;
    for (int i = 0; i < c->step_list().size(); ++i) out.push_back(c->step_list()[i]);
    return out;
}

class StarterTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        slots.max_starters = 8;
        slots.max_dstg_starters = 2;
        table().setSlots(&slots);
    }
    void TearDown() override { table().setSlots(nullptr); }
    StarterTable& table() { return d.Starters; }
    StarterSlots::Runclass* configured(const char* name, int max_jobs, int flags = 0) {
        StarterSlots::Runclass* c = slots.appendRunclass(string(name));
        c->set_max_jobs(max_jobs);
        c->set_flags(flags);
        return c;
    }

    Startd d{1};
    StarterSlots slots{"nodeT"};
    CallLog log;
};

TEST_F(StarterTableTest, LookupsTakeReferencesAndFirstMatchWins) {
    RecordingStep::destroyed = 0;
    auto* a = new HeldStep(&log, "s.1", 10);
    auto* b = new HeldStep(&log, "s.1", 11);
    a->step->pid(500);
    b->step->pid(500);
    ASSERT_EQ(table().addEntry(a->step), 1);
    ASSERT_EQ(table().addEntry(b->step), 1);
    EXPECT_EQ(a->job->display_ref(), 2);
    StartdStep* x = table().getEntry(string("s.1"));
    StartdStep* y = table().getEntryByPid(500);
    EXPECT_EQ(x, a->step);
    EXPECT_EQ(y, a->step);
    EXPECT_EQ(a->job->display_ref(), 4);
    {
        LogCapture cap(0x100000);
        EXPECT_EQ(table().getEntry(string("never")), nullptr);
        EXPECT_EQ(table().getEntryByPid(77), nullptr);
        EXPECT_TRUE(has(cap.take(), "Step never is not in the starter table."));
    }
    a->release();
    table().removeEntry(a->step);
    EXPECT_EQ(RecordingStep::destroyed.load(), 0);
    StartdStep::relRef(x, "test", __LINE__);
    EXPECT_EQ(RecordingStep::destroyed.load(), 0);
    StartdStep::relRef(y, "test", __LINE__);
    EXPECT_EQ(RecordingStep::destroyed.load(), 1);
    EXPECT_EQ(table().getEntry(string("s.1")), b->step);
    StartdStep::relRef(b->step, "test", __LINE__);
    delete a;
    delete b;
}

TEST_F(StarterTableTest, DisplayTableAndSnapshotsOutliveRemoval) {
    RecordingStep::destroyed = 0;
    auto* h = new HeldStep(&log, "");
    h->step->pid(42);
    auto* cred = new Credential;
    cred->userName(string("alice"));
    h->job->credential(*cred);
    table().addEntry(h->step);
    std::vector<StartdStep*> pass = table().snapshot("test");
    h->release();
    table().removeEntry(h->step);
    EXPECT_EQ(RecordingStep::destroyed.load(), 0);
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ(pass[0]->pid(), 42);
    StarterTable::releaseSnapshot(pass, "test");
    EXPECT_EQ(RecordingStep::destroyed.load(), 1);
    delete h;

    HeldStep shown(&log, "host.7.0");
    shown.step->pid(43);
    shown.job->scheddHost(string("schedd1"));
    table().addEntry(shown.step);
    LogCapture cap(0x3);
    table().display_table();
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "Starter Table: \n"));
    EXPECT_TRUE(has(text, "StarterPid = 43, ClientMachine = schedd1, user = , State = 1, Flags = 0, sid = host.7.0, "
                          "StateTimer = 0\n"));
    HeldStep anonymous(&log, "");
    table().addEntry(anonymous.step);
    table().display_table();
    EXPECT_TRUE(has(cap.take(), "ClientMachine = None, user = , State = 1, Flags = 0, sid = None,"));
}

TEST_F(StarterTableTest, RemoveEntryCallsInOrder) {
    HeldStep h(&log, "r.1", 1, 2);
    h.step->switchTableCount(2);
    table().addEntry(h.step);
    log.take();
    table().removeEntry(h.step);
    Calls want = {
        "move_files [step]",
        "restoreSMT [step]",
        "traverseSwitchTables(UnloadSWT, void StarterTable::removeEntry(StartdStep*): Unload Switch Table)",
        "traverseSwitchTables(FreeSWT, void StarterTable::removeEntry(StartdStep*) StartdStep)",
    };
    EXPECT_EQ(log.take(), want);
    EXPECT_EQ(slots.starters_in_use, 0);
    EXPECT_EQ(table().prestartersEvent().getCode(), StarterTable::POST_UPDATE);
    EXPECT_EQ(d.Polls.load(), 0);

    // Unloaded tables are not freed; a step not in the table only moves its
    // files and gives back its SMT.
    HeldStep u(&log, "r.2", 2);
    u.step->switchTableCount(1);
    u.step->unload_clears = true;
    table().addEntry(u.step);
    log.take();
    table().removeEntry(u.step);
    Calls c = log.take();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2].substr(0, 30), "traverseSwitchTables(UnloadSWT");
    int in_use = slots.starters_in_use;
    table().removeEntry(u.step);
    EXPECT_EQ(log.take(), (Calls{"move_files [step]", "restoreSMT [step]"}));
    EXPECT_EQ(slots.starters_in_use, in_use);
}

TEST_F(StarterTableTest, SlotsAndClasses) {
    LogCapture cap(0x100000);
    HeldStep a(&log, "c.1", 1, 3), b(&log, "c.2", 2, 2), dstg(&log, "c.3", 3, 4);
    a.step->className(string("made"));
    b.step->className(string("made"));
    dstg.step->getStepVars().flags(0x1000);
    table().addEntry(a.step);
    table().addEntry(b.step);
    table().addEntry(dstg.step);
    EXPECT_EQ(slots.starters_in_use, 5);
    EXPECT_EQ(slots.dstg_starters_in_use, 4);
    StarterSlots::Runclass* made = slots.findRunclass(string("made"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->max_jobs(), 0);
    EXPECT_EQ(made->flags(), StarterSlots::RunclassDefunct);
    EXPECT_EQ(made->starters_inuse(), 5);
    EXPECT_EQ(stepsOf(made), (std::vector<string>{string("c.1"), string("c.2")}));
    EXPECT_EQ(std::count(slots.changebits.begin(), slots.changebits.end(), 28001), 1);
    EXPECT_EQ(std::count(slots.changebits.begin(), slots.changebits.end(), 29008), 2);
    EXPECT_EQ(std::count(slots.changebits.begin(), slots.changebits.end(), 25034), 3);
    EXPECT_EQ(std::count(slots.changebits.begin(), slots.changebits.end(), 28002), 2);
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "The max_starters  are (8) and the starters in use are (5).\n"));
    EXPECT_TRUE(has(text, "The dstg_max_starters are (2) and the dstg_starters in use are (4).\n"));

    table().preemptEntry(a.step);
    EXPECT_EQ(slots.starters_in_use, 2);
    EXPECT_EQ(made->starters_inuse(), 2);
    EXPECT_EQ(made->step_list().size(), 2);
    EXPECT_TRUE(has(cap.take(), "The max_starters  are (8) and the starters in use are (2).\n"));
    table().unpreemptEntry(a.step);
    EXPECT_EQ(slots.starters_in_use, 5);
    EXPECT_EQ(made->starters_inuse(), 5);
    EXPECT_TRUE(has(cap.take(), "The max_starters are (8) and the starters in use are (5).\n"));

    table().removeEntry(a.step);
    ASSERT_EQ(slots.findRunclass(string("made")), made);
    EXPECT_EQ(stepsOf(made), (std::vector<string>{string("c.2")}));
    table().removeEntry(b.step);
    EXPECT_EQ(slots.findRunclass(string("made")), nullptr);
    table().removeEntry(dstg.step);
    EXPECT_EQ(slots.dstg_starters_in_use, 0);
    EXPECT_EQ(slots.starters_in_use, 0);

    // A configured class stays; a partial drain ends at its maximum; only the
    // first equal id leaves the list.
    StarterSlots::Runclass* kept = configured("kept", 2, StarterSlots::RunclassDrainPartially);
    HeldStep k1(&log, "k.1", 4, 2), k2(&log, "k.2", 5, 1);
    k1.step->className(string("kept"));
    k2.step->className(string("kept"));
    table().addEntry(k1.step);
    table().addEntry(k2.step);
    kept->add_step(string("k.1"));
    slots.changebits.clear();
    table().removeEntry(k1.step);
    EXPECT_EQ(kept->flags(), 0);
    EXPECT_EQ(stepsOf(kept), (std::vector<string>{string("k.2"), string("k.1")}));
    EXPECT_EQ(std::count(slots.changebits.begin(), slots.changebits.end(), 28003), 1);
    table().removeEntry(k2.step);
    EXPECT_EQ(slots.findRunclass(string("kept")), kept);
    EXPECT_EQ(kept->starters_inuse(), 0);
}

TEST_F(StarterTableTest, AddEntryAdmission) {
    LogCapture cap(0x100000);
    HeldStep a(&log, "a.1", 7), dup(&log, "a.2", 7), none1(&log, "a.3", -1), none2(&log, "a.4", -1);
    EXPECT_EQ(table().addEntry(a.step), 1);
    log.take();
    EXPECT_EQ(table().addEntry(dup.step), -2);
    EXPECT_EQ(log.take(), (Calls{"rejectJob(14)"}));
    EXPECT_EQ(table().table_size(), 1);
    EXPECT_EQ(slots.starters_in_use, 1);
    EXPECT_EQ(dup.job->display_ref(), 1);
    EXPECT_EQ(table().addEntry(none1.step), 1);
    EXPECT_EQ(table().addEntry(none2.step), 1);

    HeldStep pre(&log, "a.5", 8, 4);
    pre.step->own_status.state(Status::STATE_PREEMPTED);
    pre.step->className(string("fresh"));
    int before = slots.starters_in_use;
    table().addEntry(pre.step);
    EXPECT_EQ(slots.starters_in_use, before);
    ASSERT_NE(slots.findRunclass(string("fresh")), nullptr);
    EXPECT_EQ(slots.findRunclass(string("fresh"))->step_list().size(), 0);
    // A preempted state counts in none of the six totals.
    EXPECT_EQ(d.jobCount(Status::STATE_PREEMPTED), 0);

    cap.take();
    log.take();
    HeldStep wall(&log, "a.6", 9);
    wall.step->startdEnforceWallClock(1);
    table().addEntry(wall.step);
    EXPECT_EQ(log.take(), (Calls{"setupWallClock"}));
    EXPECT_TRUE(has(cap.take(), "startdEnforceWallClock() returns true, will setup wall clock.\n"));
}

TEST_F(StarterTableTest, StateOkPrecedence) {
    const struct {
        unsigned bits;
        int ok;
        const char* trace;
    } cases[] = {
        {0, 1, nullptr},
        {0x200, 1, nullptr},
        {0x4000, 1, nullptr},
        {0x200 | 0x4000, 0, "Machine is Drained"},
        {0x100, 0, "Machine is Flushed"},
        {0x100 | 0x200 | 0x4000, 0, "Machine is Flushed"},
        {0x400, 0, "Machine is Suspended"},
        {0x400 | 0x100, 0, "Machine is Suspended"},
        {0x400 | 0x100 | 0x200 | 0x4000, 0, "Machine is Suspended"},
    };
    for (const auto& c : cases) {
        LogCapture cap(D_ALWAYS);
        table().setGlobalState(c.bits);
        EXPECT_EQ(table().startdStateOk(), c.ok) << c.bits;
        std::string text = cap.take();
        if (c.trace) {
            EXPECT_TRUE(has(text, std::string("JOB_START: ") + c.trace + ". Job refused.\n")) << c.bits;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.bits;
        } else {
            EXPECT_TRUE(text.empty()) << c.bits;
        }
    }
    table().setGlobalState(0);
    string s("Idle");
    table().getGlobalStateInfo(s);
    EXPECT_EQ(std::string(s.data()), "Idle");
    table().setGlobalState(0x400 | 0x200 | 0x4000);
    table().getGlobalStateInfo(s);
    EXPECT_EQ(std::string(s.data()), "Suspend");
    table().setGlobalState(0);
}

TEST_F(StarterTableTest, StartJobRequestCodes) {
    configured("open", 5);
    configured("closed", 5, StarterSlots::RunclassDrain);
    configured("defunct", 0, StarterSlots::RunclassDefunct);
    const struct {
        const char* cls;
        unsigned global;
        int start_rc;
        int want;
        Calls calls;
    } cases[] = {
        {"open", 0x400, 1, 2, {"rejectJob(2)"}},
        {"missing", 0, 1, 4, {"rejectJob(4)"}},
        {"closed", 0, 1, 4, {"rejectJob(4)"}},
        {"defunct", 0, 1, 0, {"start_job [step]"}},
        {"open", 0, 1, 0, {"start_job [step]"}},
        {"open", 0, 0, 3, {"start_job [step]", "rejectJob(3)"}},
    };
    for (const auto& c : cases) {
        HeldStep h(&log, "j.1");
        h.step->className(string(c.cls));
        table().setGlobalState(c.global);
        d.Polls = 5;
        h.step->start_rc = c.start_rc;
        EXPECT_EQ(table().start_job_request(h.step), c.want) << c.cls;
        EXPECT_EQ(log.take(), c.calls) << c.cls;
        EXPECT_EQ(d.Polls.load(), c.want == 2 || c.want == 4 ? 5 : 0) << c.cls;
    }
    table().setGlobalState(0);
    d.poll_interval_only = true;
    HeldStep h(&log, "j.2");
    h.step->className(string("open"));
    d.Polls = 5;
    EXPECT_EQ(table().start_job_request(h.step), 0);
    EXPECT_EQ(d.Polls.load(), 5);
    d.poll_interval_only = false;
}

struct SysRootDir {
    SysRootDir() {
        char tmpl[] = "/tmp/startd-root-XXXXXX";
        path = mkdtemp(tmpl);
        SysRoot::set(path.c_str());
    }
    ~SysRootDir() {
        SysRoot::set(nullptr);
        std::filesystem::remove_all(path);
    }
    void touch(const std::string& file) {
        std::filesystem::create_directories(std::filesystem::path(path + file).parent_path());
        std::ofstream(path + file) << "x";
    }
    std::string path;
};

TEST_F(StarterTableTest, JobStartsInOrder) {
    SysRootDir root;
    LogCapture cap(D_ALWAYS | 0x20000);
    auto run = [&](auto setup) {
        HeldStep h(&log, "js.1");
        setup(h);
        int rc = table().jobStarts(h.step);
        return std::make_pair(rc, log.take());
    };
    // Already terminated, PVM, NQS, START.
    auto r = run([](HeldStep& h) { h.step->own_status.state(Status::STATE_COMPLETED); });
    EXPECT_EQ(r.first, 3);
    EXPECT_TRUE(has(cap.take(), "The job step js.1 was already terminated, exiting from jobStarts()\n"));
    r = run([](HeldStep& h) {
        h.step->mode(Step::PVM);
        h.step->getStepVars().checkpoint = 1;
    });
    EXPECT_EQ(r.first, 16);
    EXPECT_TRUE(has(cap.take(), "The job step js.1 is a PVM job. Version 1.0.0.0 of Quarvel does not support PVM.\n"));
    r = run([](HeldStep& h) {
        h.step->mode(static_cast<Step::parallel_mode>(StartdStep::MODE_NQS));
        h.step->getStepVars().checkpoint = 1;
    });
    EXPECT_EQ(r.first, 30);
    EXPECT_TRUE(has(cap.take(), "Startd: The job step will be rejected because the zdcr component must be installed"));
    r = run([](HeldStep& h) { h.step->mode(static_cast<Step::parallel_mode>(StartdStep::MODE_NQS)); });
    EXPECT_EQ(r.first, 17);
    EXPECT_TRUE(has(cap.take(), "is an NQS job. Version 1.0.0.0 of Quarvel does not support NQS.\n"));
    slots.job_match = [](StartdStep*) { return 0; };
    r = run([](HeldStep&) {});
    EXPECT_EQ(r.first, 5);
    EXPECT_TRUE(r.second.empty());
    slots.job_match = nullptr;

    // The checkpoint library under the system prefix: found once, marked once.
    root.touch("/usr/lib64/libzdcr5.so");
    slots.changebits.clear();
    for (int i = 0; i < 2; ++i) {
        r = run([](HeldStep& h) { h.step->getStepVars().checkpoint = 1; });
        EXPECT_EQ(r.first, 0);
    }
    EXPECT_EQ(std::count(slots.changebits.begin(), slots.changebits.end(), 17094), 1);
    EXPECT_EQ(table().ckptEnablement(), 1);

    // SMT by request on a not-shared parallel step; undone on 21 and 3.
    slots.smt_original = StarterSlots::SMT_ENABLED;
    slots.smt_state = StarterSlots::SMT_DISABLED;
    r = run([](HeldStep& h) {
        h.step->mode(Step::PARALLEL);
        h.step->sharing = StartdStep::NOT_SHARED;
        h.step->getStepVars().smtRequired = 0;
    });
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, (Calls{"disableSMT [step]", "start_job [step]"}));
    r = run([](HeldStep& h) {
        h.step->mode(Step::PARALLEL);
        h.step->sharing = StartdStep::NOT_SHARED;
        h.step->getStepVars().smtRequired = 0;
        h.step->start_rc = 0;
    });
    EXPECT_EQ(r.first, 3);
    EXPECT_EQ(r.second, (Calls{"disableSMT [step]", "start_job [step]", "enableSMT(1) [step]"}));
    cap.take();
    r = run([](HeldStep& h) {
        h.step->mode(Step::PARALLEL);
        h.step->getStepVars().smtRequired = 1;
        h.step->start_rc = 0;
    });
    EXPECT_EQ(r.first, 3);
    EXPECT_EQ(r.second, (Calls{"start_job [step]"}));
    EXPECT_TRUE(has(cap.take(), "node_usage is not specified to not_shared for the SMT request for step js.1."));

    // CPU assignment: the master task's successor, short of CPUs gives 21.
    slots.rset_support = StarterSlots::RSET_MCM_AFFINITY;
    int given = 2;
    slots.assign_cpu_usages = [&](int, std::vector<CpuUsage*>& out) {
        for (int i = 0; i < given; ++i) {
            out.push_back(new CpuUsage);
            out.back()->addCpu(i + 4);
        }
    };
    auto withTasks = [](HeldStep& h, int instances) {
        h.step->mode(Step::PARALLEL);
        h.step->sharing = StartdStep::NOT_SHARED;
        h.step->getStepVars().smtRequired = 0;
        h.step->wants_cpus = 1;
        Node* n = new Node;
        n->addTask(new Task(Task::MASTER));
        Task* t = new Task(Task::OTHER);
        for (int i = 0; i < instances; ++i) t->addInstance(new TaskInstance(i));
        n->addTask(t);
        h.step->addNode(n);
    };
    r = run([&](HeldStep& h) { withTasks(h, 3); });
    EXPECT_EQ(r.first, 21);
    EXPECT_EQ(r.second, (Calls{"disableSMT [step]", "enableSMT(1) [step]"}));
    EXPECT_TRUE(has(cap.take(), "Not enough CpuUsages for the number of tasks (cpu_usages.size() is 2 and ti count is 3).\n"));
    {
        HeldStep h(&log, "js.2");
        withTasks(h, 2);
        EXPECT_EQ(table().jobStarts(h.step), 0);
        UiLink<Node>* l = nullptr;
        Task* t = h.step->getFirstNode(l)->tasks()[1];
        EXPECT_EQ(t->instances()[1]->cpuUsage().cpus()[0], 5);
        log.take();
    }
    slots.smt_state = StarterSlots::SMT_NOT_SUPPORT;

    // A restart with affinity writes the translation file; WLM makes a class.
    table().wlm_in_use = 1;
    slots.enforce_resources = 1;
    r = run([](HeldStep& h) {
        h.step->getStepVars().flags(0x2);
        h.step->affinity = 1;
    });
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, (Calls{"createCpuTranslationFile [step]", "start_job [step]", "createWLMClass(1) [step]"}));
    table().wlm_in_use = 0;
}

TEST_F(StarterTableTest, CheckpointLibraryPathFollowsTheVirtualIpServers) {
    const struct {
        int vip_servers;
        const char* wanted;
        const char* other;
    } cases[] = {
        {0, "/usr/lib64/libzdcr5.so", "/opt/zdcr/lib/libzdcr.so"},
        {2, "/opt/zdcr/lib/libzdcr.so", "/usr/lib64/libzdcr5.so"},
    };
    for (const auto& c : cases) {
        SysRootDir root;
        StarterTable t;
        t.setSlots(&slots);
        t.ckpt_vip_servers = c.vip_servers;
        HeldStep h(&log, "zd.1");
        h.step->getStepVars().checkpoint = 1;
        root.touch(c.other);
        EXPECT_EQ(t.jobStarts(h.step), 30) << c.wanted;
        root.touch(c.wanted);
        EXPECT_EQ(t.jobStarts(h.step), 0) << c.wanted;
        EXPECT_EQ(t.ckptEnablement(), 1);
        log.take();
    }
}

TEST_F(StarterTableTest, JobStartsRefusesAtOnceWhileShuttingDown) {
    HeldStep h(&log, "sd.1");
    d.shutting_down = 1;
    h.step->lock();
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = table().jobStarts(h.step); });
    t.join();
    h.step->unlock();
    EXPECT_EQ(rc.load(), 3);
    EXPECT_TRUE(log.take().empty());
    log.take();
    table().insertStep(h.step);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(table().table_size(), 0);
}

TEST_F(StarterTableTest, InsertionsInOrder) {
    HeldStep a(&log, "i.1", 1), b(&log, "i.2", 2);
    table().insertStep(a.step);
    EXPECT_EQ(log.take(), (Calls{"initialize", "processStatus"}));
    EXPECT_EQ(table().shutdownActiveCount(), 1);
    table().insertReconStep(b.step);
    EXPECT_EQ(log.take(), (Calls{"failedRecovery"}));
    EXPECT_EQ(table().table_size(), 2);

    static CallLog* recon_log;
    static int recon_rc;
    recon_log = &log;
    auto saved = StarterTable::makeStep;
    StarterTable::makeStep = [](int flags) -> StartdStep* {
        auto* s = new RecordingStep(recon_log, flags);
        s->reconstruct_rc = recon_rc;
        return s;
    };
    char file[] = "job_status.x.1";
    recon_rc = 1;
    table().reconstruct_step(file);
    EXPECT_EQ(log.take(), (Calls{"reconstruct(job_status.x.1)", "restoreLocalNetworkTables", "queueDeferredStatus"}));
    EXPECT_EQ(table().table_size(), 3);
    recon_rc = 0;
    RecordingStep::destroyed = 0;
    table().reconstruct_step(file);
    EXPECT_EQ(log.take(), (Calls{"reconstruct(job_status.x.1)", "fetchJob"}));
    EXPECT_EQ(RecordingStep::destroyed.load(), 1);
    StarterTable::makeStep = saved;
}

TEST_F(StarterTableTest, HicTableReferences) {
    LogCapture cap(0x100000);
    HeldStep h(&log, "h.1"), other(&log, "h.2");
    EXPECT_EQ(table().addHicEntry(h.step), 1);
    EXPECT_EQ(h.job->display_ref(), 2);
    StartdStep* got = table().getHicEntry(string("h.1"));
    EXPECT_EQ(got, h.step);
    EXPECT_EQ(h.job->display_ref(), 3);
    StartdStep::relRef(got, "test", __LINE__);
    EXPECT_EQ(table().getHicEntry(string("h.2")), nullptr);
    table().removeHicEntry(other.step);
    EXPECT_TRUE(has(cap.take(), "Step h.2 is not in the Hic table."));
    EXPECT_EQ(table().hic_table_size(), 1);
    table().removeHicEntry(h.step);
    EXPECT_EQ(h.job->display_ref(), 1);
    EXPECT_EQ(table().hic_table_size(), 0);
}

TEST(StarterTableLife, DestructorReleasesEachEntryOnceAndWakesTheMonitor) {
    Startd d(1);
    CallLog log;
    RecordingStep::destroyed = 0;
    auto* table = new StarterTable;
    auto* a = new HeldStep(&log, "d.1", 1);
    auto* b = new HeldStep(&log, "d.2", 2);
    table->addEntry(a->step);
    table->addHicEntry(b->step);
    a->release();
    b->release();
    std::atomic<int> code{0};
    std::thread monitor([&] { code = table->prestartersEvent().wait(); });
    while (table->prestartersEvent().waiter_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete table;
    monitor.join();
    EXPECT_EQ(code.load(), StarterTable::POST_KILL);
    EXPECT_EQ(RecordingStep::destroyed.load(), 2);
    delete a;
    delete b;
}

TEST_F(StarterTableTest, KillStartersAndVacate) {
    LogCapture cap(D_ALWAYS | 0x100000 | 0x20000);
    table().vacateAll();
    EXPECT_TRUE(cap.take().empty());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    HeldStep live(&log, "k.1", 1), idle(&log, "k.2", 2);
    live.step->pid(child);
    table().addEntry(live.step);
    table().addEntry(idle.step);
    log.take();
    cap.take();
    // Each order takes the usage first: one walk of /proc.
    int reads = table().getProcTab().readsDone();
    table().kill_starters(SIGTERM);
    EXPECT_EQ(log.take(), (Calls{"sendHierarchicalStatus(1) [hstatus]", "sendHierarchicalStatus(1) [hstatus]"}));
    std::string text = cap.take();
    EXPECT_EQ(table().getProcTab().readsDone(), ++reads);
    EXPECT_TRUE(has(text, "kill_starter: Sending signal 15 to starter " + std::to_string(child)));
    EXPECT_FALSE(has(text, "to starter 0."));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    table().vacateAll();
    EXPECT_EQ(log.take(), (Calls{"vacate_order(20)", "vacate_order(20)"}));
    EXPECT_TRUE(has(cap.take(), "Vacating all jobs\n"));
    int rc = 0;
    table().vacate_order(live.step, &rc);
    EXPECT_EQ(log.take(), (Calls{"vacate_order(20)"}));
    EXPECT_EQ(table().getProcTab().readsDone(), reads + 2);

    string id("k.2"), missing("k.9");
    table().terminate_job(4, id, &rc);
    EXPECT_EQ(log.take(), (Calls{"kill_job(4)"}));
    table().terminate_job(4, missing, &rc);
    EXPECT_TRUE(
        has(cap.take(), "TERMINATE_JOB: Job k.9 can not be found in the Starters table or startd step list.\n"));

    Vector<string> ids{0, 5};
    ids.insert(string("k.9"));
    ids.insert(string("k.1"));
    table().generatePreemptedResources(ids);
    EXPECT_EQ(log.take(), (Calls{"traverseSwitchTables(PreemptSWT, void "
                                 "StarterTable::generatePreemptedResources(Vector<string>&) StartdStep)"}));
 std::string pre = cap.take();
    EXPECT_TRUE(has(pre, "The Step k.1 Switch tables are preempted.\n"));
    EXPECT_FALSE(has(pre, "The Step k.9"));
}

TEST_F(StarterTableTest, ReaperByPid) {
    LogCapture cap(0x100000);
    HeldStep h(&log, "rp.1", 1);
    h.step->pid(900);
    table().addEntry(h.step);
    table().prestartersEvent().reset(0);
    log.take();
    d.Polls = 3;
    table().reaper(900, 256);
    EXPECT_EQ(log.take(), (Calls{"reaper(256)"}));
    EXPECT_EQ(table().prestartersEvent().getCode(), StarterTable::POST_UPDATE);
    table().reaper(901, 0);
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "Starter pid 901 not found in starter table\n"));
    EXPECT_TRUE(has(text, "It was probably removed when starter reported terminating status to startd\n"));
    EXPECT_TRUE(log.take().empty());
}

TEST_F(StarterTableTest, PassOpenSocketAnswersUnknownAndForeign) {
    HeldStep h(&log, "po.1");
    h.step->uid(1000);
    table().addEntry(h.step);
    const struct {
        const char* id;
        uid_t peer;
        bool refused;
    } cases[] = {
        {"po.9", 0, true},
        {"po.1", 2000, true},
        {"po.1", static_cast<uid_t>(-1), true},
        {"po.1", 1000, false},
        {"po.1", 0, false},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        QvStream* peer = new QvStream(new FileDesc(fds[1]), 5);
        QvStream* stream = new QvStream(new FileDesc(fds[0]), 5);
        // The request's rest, then the next transaction's record.
        peer->encode();
        int read = 5, rest = 6, next = 77;
        peer->route(read);
        peer->route(rest);
        peer->endofrecord(TRUE);
        peer->route(next);
        peer->endofrecord(TRUE);
        // The handler has read the start of the request.
        stream->decode();
        int first = 0;
        ASSERT_TRUE(stream->route(first));
        string id(c.id);
        table().pass_open_socket(*stream, id, 3, c.peer);
        if (c.refused) {
            int answer = 0;
            peer->decode();
            ASSERT_TRUE(peer->route(answer));
            EXPECT_EQ(answer, -8) << c.id << " " << c.peer;
            stream->decode();
            int got = 0;
            ASSERT_TRUE(stream->route(got));
            EXPECT_EQ(got, 77);
            EXPECT_TRUE(log.take().empty());
        } else {
            EXPECT_EQ(log.take(), (Calls{"pass_open_socket(3)"}));
        }
        delete stream;
        delete peer;
    }
}

TEST_F(StarterTableTest, PassOpenSocketTakesTheUserFromTheConnection) {
    HeldStep h(&log, "po.2");
    h.step->uid(getuid());
    table().addEntry(h.step);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ConnectionStream conn(new FileDesc(fds[0]), 5);
    ASSERT_EQ(conn.takePeerCredentials(), 0);
    EXPECT_EQ(StarterTable::connectionUser(conn), getuid());
    string id("po.2");
    table().pass_open_socket(conn, id, 9);
    EXPECT_EQ(log.take(), (Calls{"pass_open_socket(9)"}));
    QvStream plain(new FileDesc(fds[1]), 5);
    EXPECT_EQ(StarterTable::connectionUser(plain), static_cast<uid_t>(-1));
}

TEST_F(StarterTableTest, ShutdownCountAndWait) {
    StarterTable::shutdown_wait_ms = 200;
    LogCapture cap(D_ALWAYS | 0x100000);
    table().decrShutdownActiveCount();
    EXPECT_EQ(table().shutdownActiveCount(), 0);
    table().incrShutdownActiveCount();
    table().incrShutdownActiveCount();
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "shutdown_active_count increased from 0 to 1\n"));
    EXPECT_TRUE(has(text, "shutdown_active_count increased from 1 to 2\n"));

    // Lowered by other threads during the wait: each decrement takes the
    // shutdown lock shared, so the wait must have let it go.
    StarterTable::shutdown_wait_ms = 600000;
    d.shutdownLock("test");
    d.shutting_down = 1;
    std::thread reapers([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        table().decrShutdownActiveCount();
        table().decrShutdownActiveCount();
    });
    EXPECT_EQ(table().active_starters_wait(), 0);
    d.shutdownUnLock("test");
    reapers.join();
    text = cap.take();
    EXPECT_TRUE(has(text, "Attempt to shut down with 2 active starters. Will wait up to 60 seconds.\n"));
    EXPECT_TRUE(has(text, "shutdown_active_count decreased from 1 to 0\n"));
    EXPECT_TRUE(has(text, "decrShutdownActiveCount cancelling wait now.\n"));
    EXPECT_TRUE(has(text, "Queued work completed. Exiting now.\n"));

    // None counted: at once.
    d.shutdownLock("test");
    EXPECT_EQ(table().active_starters_wait(), 0);
    d.shutdownUnLock("test");
    text = cap.take();
    EXPECT_FALSE(has(text, "Attempt to shut down"));
    EXPECT_TRUE(has(text, "Queued work completed. Exiting now.\n"));

    // One left when the timer fires.
    StarterTable::shutdown_wait_ms = 50;
    table().incrShutdownActiveCount();
    d.shutdownLock("test");
    EXPECT_EQ(table().active_starters_wait(), 1);
    d.shutdownUnLock("test");
    EXPECT_TRUE(has(cap.take(), "Shutting down with 1 active starters\n"));

    // A timer that cannot be armed: no wait at all.
    StarterTable::shutdown_wait_ms = -1;
    table().incrShutdownActiveCount();
    d.shutdownLock("test");
    EXPECT_EQ(table().active_starters_wait(), 2);
    d.shutdownUnLock("test");
    EXPECT_TRUE(has(cap.take(), "Shutting down with 2 active starters\n"));
    StarterTable::shutdown_wait_ms = 60000;
}

TEST_F(StarterTableTest, LockStepsAreTracedAndLogged) {
    HeldStep h(&log, "lk.1");
    table().addEntry(h.step);
    table().addHicEntry(h.step);
    LogCapture cap(D_LOCK | D_LOCKLOG);
    EXPECT_EQ(table().table_size(), 1);
    StartdStep::relRef(table().getHicEntry(string("lk.1")), "test", __LINE__);
    h.step->statusLock();
    h.step->statusUnLock();
    h.step->HStatusLockRead();
    h.step->HStatusUnLock();
    h.step->cumulativeUsageLock();
    h.step->cumulativeUsageUnLock();
    std::string text = cap.take();
    for (const char* line : {
             "int StarterTable::table_size(): Attempting to lock starter table for read, value = ",
             "int StarterTable::table_size(): Got starter table read lock, value = ",
             "int StarterTable::table_size(): Releasing lock on starter table, value = ",
             "(Lock for starter table)",
             "Attempting to lock Hic table for write, value = ",
             "(Lock for Hic table)",
             ": Attempting to statusLock Status lk.1 for write, value = ",
             ", : Got Status write statusLock, value = ",
             ": Releasing statusLock on Status lk.1 , value = ",
             "(statusLock for Status lk.1)",
             ": Attempting to childrenStatusLock Status lk.1 for read, value = ",
             "(childrenStatusLock for Status lk.1)",
             ": Attempting to lock cumulative usage of lk.1 for write, value = ",
             ", : Got cumulative usage lock for write, value = ",
             ": Releasing cumulative usage lock of lk.1 , value = ",
             "(cumulative usage lock for lk.1)",
         })
        EXPECT_TRUE(has(text, line)) << line;
    table().removeHicEntry(h.step);
}

TEST_F(StarterTableTest, StressNeverDeadlocks) {
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) {
            fprintf(stderr, "starter table stress test deadlocked\n");
            std::abort();
        }
    });
    configured("stress", 100);
    constexpr int kSteps = 40;
    std::vector<std::unique_ptr<HeldStep>> held;
    for (int i = 0; i < kSteps; ++i) {
        held.push_back(std::make_unique<HeldStep>(nullptr, ("st." + std::to_string(i)).c_str(), i));
        held.back()->step->className(string("stress"));
        held.back()->step->pid(1000 + i);
    }
    std::vector<std::thread> workers;
    std::atomic<bool> stop{false};
    workers.emplace_back([&] {
        for (int r = 0; r < 20; ++r)
            for (auto& h : held) {
                table().addEntry(h->step);
                if (r % 2) table().preemptEntry(h->step), table().unpreemptEntry(h->step);
                table().removeEntry(h->step);
            }
        stop = true;
    });
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            while (!stop) {
                StartdStep* s = table().getEntry(string(("st." + std::to_string(w)).c_str()));
                if (s) StartdStep::relRef(s, "stress", __LINE__);
                s = table().getEntryByPid(1000 + w);
                if (s) StartdStep::relRef(s, "stress", __LINE__);
                std::vector<StartdStep*> snap = table().snapshot("stress");
                for (StartdStep* x : snap) {
                    x->lockRead();
                    x->unlock();
                }
                StarterTable::releaseSnapshot(snap, "stress");
                table().incrShutdownActiveCount();
                table().decrShutdownActiveCount();
                table().vacateAll();
            }
        });
    // The shutdown comes while the others run.
    StarterTable::shutdown_wait_ms = 50;
    workers.emplace_back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d.shutdownLock("stress");
        d.shutting_down = 1;
        table().kill_starters(0);
        table().active_starters_wait();
        d.shutdownUnLock("stress");
    });
    for (auto& t : workers) t.join();
    StarterTable::shutdown_wait_ms = 60000;
    EXPECT_EQ(table().table_size(), 0);
    EXPECT_EQ(slots.starters_in_use, 0);
    finished = true;
    watchdog.join();
}

}  // namespace
