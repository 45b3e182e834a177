// A step alone on its node: its local network tables built from its network
// usages, completed from its own contribution and loaded, its READY held
// until the last load, and the tables saved in its status file and restored
// from it after a restart.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "FunctorKind.h"
#include "config/QvAdapter.h"
#include "config/QvMachine.h"
#include "config/QvSwitchAdapter.h"
#include "fwork/HostResolver.h"
#include "job/Job.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "job/Status.h"
#include "job/StatusFile.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/tests/SysFixture.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

// Every step, table and status file here uses this one id. Two StatusFile objects made with it and
// the same directory therefore reach the same records, which is how a test reads back what a step
// saved. The expected log texts spell the id out, so changing it means changing them too.
const char* kId = "sched.example.org.12.0";

// A table of an IB, HFI or IP kind whose block is missing.
class BlocklessIB : public QvSwitchTable {
public:
    const char* type_name() const override { return "QvSwitchTableIB"; }
};

// The step with the real build, completion, save and restore; what they
// call into (the node's allocation, the loader, the start decision, the
// rejection and the traversal) is recorded.
class TablesStep : public StartdStep {
public:
    // The recorded calls in the order they were made. Tests compare the whole list, so an extra,
    // missing or reordered call fails them.
    std::vector<std::string> calls;
    std::mutex m;
    // Takes the lock because a step's methods may also be entered from another thread; the push
    // must not run while take() swaps the list out.
    void rec(const std::string& c) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(c);
    }

    // Multiplies the tasks that get a table entry: a batch step of 3 tasks with 2 end points has
    // (3 - 1) * 2 = 4 entries, since its master task gets none.
    int endpoints = 1;
    // Makes the fill return false after it has been recorded, so a rejected build still shows its
    // "fill(...)" call.
    bool fill_fails = false;
    // Any value but 0 is returned by the load as its failure code and is expected to turn up again
    // as the code of the rejection.
    int load_rc = 0;
    // "": the step's own choice; else the kind every new table gets.
    std::string kind;
    // Makes table creation return null, standing for an allocation that yields no object. It is
    // tested before the kind, so it wins over it.
    bool null_table = false;

    int endpointsPerTask() override { return endpoints; }
    int startJobRequest() override {
        rec("start");
        return 0;
    }
    // Writes code and message without a blank between them: a rejection with no text reads
    // "reject(27,)", one with the loader's reason "reject(10,window busy)".
    void rejectJob(int code, const string& msg) override {
        rec("reject(" + std::to_string(code) + "," + msg.data() + ")");
    }
    int processStatusAlways() override {
        rec("always");
        return 0;
    }
    // Records the functor's kind and how many local tables exist at that moment, which shows that
    // the traversal runs after the tables are in place. With the null returned here a restore
    // still reports 1.
    QvAdapter* traverseSwitchTables(StepSwitchTableFunctor& f) override {
        rec("traverse(" + functorKind(f) + "," + std::to_string(localNetworkTables().size()) + ")");
        return nullptr;
    }
    // A forced kind bypasses the version and usage checks of the step's own choice, so a test can
    // pair any kind with any saved record. The forced tables are sized here; the step's own choice
    // returns earlier, from the base method.
    QvSwitchTable* createNewSwitchTable(int total, uint64_t nwid, bool us) override {
        if (null_table) return nullptr;
        QvSwitchTable* t = nullptr;
        if (kind == "IB") t = QvSwitchTableIB::allocIBSwitchTable();
        else if (kind == "HFI") t = QvSwitchTableHFI::allocHFISwitchTable();
        else if (kind == "IP") t = QvSwitchTableIP::allocIPSwitchTable();
        else if (kind == "blockless") t = new BlocklessIB;
        else return StartdStep::createNewSwitchTable(total, nwid, us);
        t->sizeFor(total);
        return t;
    }
    // One entry per task slot (task ids 0 to total - 1), window 100 + id.
    bool buildLocalPartialNetworkTables(QvNetworkUsage* u, std::vector<QvSwitchTable*>& tables) override {
        // The id is read during the call. A usage added with network id 0 therefore shows the id
        // of the network being built, as in "fill(3,1)". The second number is the count of tables
        // handed over in this one call.
        rec("fill(" + std::to_string(u->networkId()) + "," + std::to_string(tables.size()) + ")");
        if (fill_fails) return false;
        // Uses the step's own count, so the entries follow the job type and the end points: a
        // batch step with taskcount 3 and one end point gets tasks 0 and 1.
        const int total = networkTotalTasks();
        for (QvSwitchTable* t : tables)
            for (int i = 0; i < total; ++i) {
                QvSwitchTableEntry e;
                e.task_id = i;
                e.adapter_window = 100 + i;
                e.logical_id = 3;
                t->addEntry(e);
            }
        return true;
    }
    // Stands in for the adapter's loader. The record is written before the table is marked, so its
    // last number says whether all tables were loaded before this call; with two tables it is 0
    // both times.
    int loadSwitchTable(QvSwitchTable* t, string& msg) override {
        string tid;
        rec("load" + std::string(t->id(tid).data()) + " " + std::to_string(t->tasksUpdated()) + " all " +
            std::to_string(localNetworkTables().allTablesLoaded() ? 1 : 0));
        // A refused load leaves the table unmarked and passes its reason out through msg.
        if (load_rc != 0) {
            msg = "window busy";
            return load_rc;
        }
        // Both marks are needed: the flag on the table itself, and the collection's own account,
        // which allTablesLoaded() answers from and which decides when a held READY may go.
        t->isLoaded(true);
        localNetworkTables().markLoaded(t);
        return 0;
    }
    // Swapping empties the record, so each comparison sees just the calls made since the previous
    // take(). A test that wants to ignore the build's calls takes them and drops the result.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

// Gives a test a private directory for status files and a list of the jobs it made. Tests that
// loop over cases call TearDown() and SetUp() themselves at the head of each round, so no case
// sees the records of the one before; the last round is cleaned up by the framework's own
// TearDown().
class LocalTables : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qvlt_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        for (Job* j : jobs) j->rel_ref("test");
        // Without this a second TearDown(), which the looping tests do cause, would release the
        // same jobs again.
        jobs.clear();
        fs::remove_all(dir);
    }
    // A step in its own job with this machine's status and a status file.
    TablesStep* newStep(int version = 220, bool file = true) {
        auto* j = new Job;
        j->get_ref("test");
        // The reference taken above belongs to this list and is given back in TearDown(), so a
        // test may use the returned step until then but must not release it.
        jobs.push_back(j);
        auto* s = new TablesStep;
        s->id(string(kId));
        s->dispatched(1700000000);
        j->addStep(s);
        j->scheddHost(string("sched.example.org"));
        QvMachine* m = QvMachine::get_machine(HostResolver::localName().data());
        UiLink<QvMachine>* c = nullptr;
        s->machineStatus().insert_last(*m, c);
        // The step's status is the very object registered for this machine, so the machine has to
        // be inserted first. A state set through status() is then also what a lookup by machine
        // finds.
        s->status(s->machineStatus(*m));
        // Selects the layout of the saved entries: below 220 every table is written as plain
        // entries, from 220 on by its kind.
        s->oldestQVVersion(version);
        // The build copies this key into its tables, where a test looks for 4242.
        s->jobKey(4242);
        s->level(0);
        if (file) {
            auto* f = new StatusFile(string(kId), string(dir.c_str()));
            EXPECT_EQ(StatusFile::STATUS_FILE_OK, f->create());
            s->statusFile(f);
        }
        return s;
    }
    // The number of instances becomes the number of tables built for a network: usage(5, 2, ...)
    // leads to "fill(5,2)". Ownership of the new object passes on with addNetworkUsage().
    static QvNetworkUsage* usage(uint64_t nwid, int instances, int context, QvNetworkUsage::_subsystem sub,
                                 int type = 0) {
        auto* u = new QvNetworkUsage;
        u->setNetworkId(nwid);
        u->setInstances(instances);
        u->setContextId(context);
        u->setSubsystem(sub);
        u->setNetworkType(type);
        u->setProtocols(string("MPI"));
        return u;
    }
    // The step's status file read back, as words.
    std::vector<int32_t> savedWords(int* count) {
        StatusFile f{string(kId), string(dir.c_str())};
        *count = -1;
        f.restore(StatusFile::NETWORK_TABLES_SIZE, *count);
        std::string bytes;
        f.restore(StatusFile::NETWORK_TABLES, bytes);
        std::vector<int32_t> w(bytes.size() / 4);
        std::memcpy(w.data(), bytes.data(), w.size() * 4);
        return w;
    }
    // True just when both records are absent. A size record left behind without its tables makes
    // it false, so a half-written save does not pass as nothing saved.
    bool nothingSaved() {
        StatusFile f{string(kId), string(dir.c_str())};
        int n = 0;
        std::string bytes;
        return f.restore(StatusFile::NETWORK_TABLES_SIZE, n) == StatusFile::STATUS_FILE_NONE &&
               f.restore(StatusFile::NETWORK_TABLES, bytes) == StatusFile::STATUS_FILE_NONE;
    }
    // Writes the two records as a status file of an earlier run holds them.
    void writeRecords(int count, const std::vector<int32_t>& w) {
        StatusFile f{string(kId), string(dir.c_str())};
        f.create();
        ASSERT_EQ(StatusFile::STATUS_FILE_OK, f.save(StatusFile::NETWORK_TABLES_SIZE, count));
        ASSERT_EQ(StatusFile::STATUS_FILE_OK,
                  f.save(StatusFile::NETWORK_TABLES, w.data(), static_cast<int>(w.size() * 4)));
    }

    std::string dir;
    std::vector<Job*> jobs;
};

// A header record as the save lays it out.
std::vector<int32_t> header(int key, uint64_t nwid, int ctx, int table, int mode, int us, int type, int m) {
    std::vector<int32_t> h(10, 0);
    h[0] = key;
    std::memcpy(&h[2], &nwid, 8);
    h[4] = ctx;
    h[5] = table;
    h[6] = mode;
    h[7] = us;
    h[8] = type;
    h[9] = m;
    return h;
}
// Pads the eight words of an entry to the ten of a header, so that headers and entries share one
// stride and the saved count times 40 is the size in bytes.
std::vector<int32_t> record(std::initializer_list<int32_t> eight) {
    std::vector<int32_t> r(eight);
    r.resize(10, 0);
    return r;
}
void append(std::vector<int32_t>& to, const std::vector<int32_t>& r) { to.insert(to.end(), r.begin(), r.end()); }

// A local table of the kind with three entries (task ids t0..t0+2).
QvSwitchTable* localTable(const std::string& kind, int table_id, int t0) {
    QvSwitchTable* t;
    if (kind == "IB") t = new QvSwitchTableIB;
    else if (kind == "HFI") t = new QvSwitchTableHFI;
    else if (kind == "IP") t = new QvSwitchTableIP;
    else t = new QvSwitchTable;
    t->jobKey = 4242;
    // Needs more than 32 bits on purpose of the check: an id cut to one word would come back as 7
    // and fail.
    t->networkId = 0x100000007ULL;
    t->contextId = 1;
    t->tableId = table_id;
    // The mode and the user-space flag move together here: an IP table has mode 1 and flag 0 in
    // its header, the other kinds 0 and 1.
    t->jobMode = kind == "IP" ? QvNetworkUsage::IP : QvNetworkUsage::US;
    t->isUserSpace = kind != "IP";
    t->networkType = 0;
    t->jobStepId = string(kId);
    for (int i = 0; i < 3; ++i) {
        QvSwitchTableEntry e;
        e.task_id = t0 + i;
        e.switch_node = 10 + i;
        e.adapter_window = 20 + i;
        e.adapter_window_index = 30 + i;
        e.logical_id = 40 + i;
        e.lmc = 50 + i;
        e.port_number = 60 + i;
        e.preempted_resource = 70 + i;
        t->addEntry(e);
    }
    // A plain table has no block and skips this. ValueA is set for every kind that has one, host
    // fabric interface included, although that kind's saved entry carries 0 in its place; the
    // expected records thus show which layouts take the value up.
    if (unsigned char* b = t->ktbBlock()) {
        KtbTaskBlock::put32(b, KtbTaskBlock::ValueA, 0x0A0B0C0D);
        if (kind == "IB") {
            KtbTaskBlock::put8(b, KtbTaskBlock::ByteB, 0xB1);
            KtbTaskBlock::put8(b, KtbTaskBlock::ByteC, 0xC1);
        }
        if (kind == "HFI") KtbTaskBlock::put8(b, KtbTaskBlock::ByteD, 0xD1);
    }
    return t;
}

// ---- the build and the completion

TEST_F(LocalTables, AStepAloneCompletesLoadsEachTableOnceAndThenReleasesItsReady) {
    struct Case {
        const char* name;
        Job::step_type type;
        int tasks, endpoints, total;
    };
    // Three ways to reach the same 4 entries: (3 - 1) * 2 for batch, 2 * 2 for interactive, where
    // no task is left out, and (5 - 1) * 1 for batch with one end point.
    const Case cases[] = {
        {"batch: the master task is no entry", Job::BATCH, 3, 2, 4},
        {"interactive: every task", Job::INTERACTIVE, 2, 2, 4},
        {"batch, one end point", Job::BATCH, 5, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TablesStep* s = newStep();
        s->job()->stepType(c.type);
        s->taskcount(c.tasks);
        s->endpoints = c.endpoints;
        // One usage with two instances, hence two tables in context 0, which the loads below name
        // (0,0) and (0,1).
        s->addNetworkUsage(usage(5, 2, 0, QvNetworkUsage::US));
        EXPECT_EQ(s->networkTotalTasks(), c.total);

        s->initSequenceVectors();
        // With no neighbours in the hierarchy there is no other contribution to wait for, so the
        // step can complete its tables alone.
        EXPECT_EQ(s->hierarchyNeighbors().size(), 0);
        s->buildLocalNetworks();
        // Both tables are filled in one call, and the start comes after it.
        EXPECT_EQ(s->take(), (std::vector<std::string>{"fill(5,2)", "start"}));
        EXPECT_EQ(s->switchTableCount(), 2);

        // The starter's READY comes before the tables are loaded: held.
        s->status()->state(Status::STATE_PENDING);
        // The state is set first and processStatus() then runs under the status lock. No "always"
        // may be recorded, because neither table is loaded yet.
        s->status()->state(Status::STATE_READY);
        s->statusLock();
        s->processStatus();
        s->statusUnLock();
        EXPECT_TRUE(s->take().empty());
        EXPECT_EQ(s->areNetworkTablesLoaded(), 0);

        // The thread entry start_job runs, here on this thread: it lets go
        // of the reference taken for it.
        const int refs = s->job()->display_ref();
        StartdStep::getRef(s, "test", __LINE__);
        StartdStep::startProcessLocalNetworkTables(s);
        EXPECT_EQ(s->job()->display_ref(), refs);
        const std::string n = std::to_string(c.total);
        // The held READY goes out once, after the second load and not between the two.
        EXPECT_EQ(s->take(), (std::vector<std::string>{"load(0,0) " + n + " all 0", "load(0,1) " + n + " all 0",
                                                       "always"}));
        EXPECT_EQ(s->areNetworkTablesLoaded(), 1);
        // The one contribution is the step's own. The completed tables hold all 4 tasks and carry
        // the loaded flag.
        ASSERT_EQ(s->childrenPartialNetworkTables().size(), 2);
        ASSERT_EQ(s->networkTables().size(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(s->childrenPartialNetworkTables().getSwitchTable(i)->contributors(), 1);
            EXPECT_EQ(s->networkTables().getSwitchTable(i)->tasksUpdated(), c.total);
            EXPECT_TRUE(s->networkTables().getSwitchTable(i)->isLoaded());
        }
        // A later READY goes at once; nothing is loaded again.
        s->statusLock();
        // Called directly with the lock held, as the status path does. A repeated load would show
        // up here as a "load" entry before "always".
        s->processReadyStatus(1);
        s->statusUnLock();
        EXPECT_EQ(s->take(), (std::vector<std::string>{"always"}));
    }
}

// Three batch tasks give 2 entries, so the single load reads "load(0,0) 2 all 0". The rejection
// takes over the loader's code and text unchanged, and no READY follows it.
TEST_F(LocalTables, ARefusedLoadRejectsTheStepWithTheAdaptersReason) {
    TablesStep* s = newStep();
    s->taskcount(3);
    s->addNetworkUsage(usage(5, 1, 0, QvNetworkUsage::US));
    s->load_rc = 10;
    LogCapture log(D_ALWAYS);
    s->buildLocalNetworks();
    // Drops the calls of the build, so that the next comparison starts with the load.
    s->take();
    s->processLocalNetworkTables();
    EXPECT_EQ(s->take(), (std::vector<std::string>{"load(0,0) 2 all 0", "reject(10,window busy)"}));
    EXPECT_NE(log.text().find("Load switch table failed for step " + std::string(kId) + ", reason window busy.\n"),
              std::string::npos);
}

TEST_F(LocalTables, AUsageWithoutANetworkIdBuildsOnTheAggregatesSmallestNetworkFirst) {
    // Supplies the file tree the adapters are described in. The files have to be written before
    // record_status() reads them.
    SysFixture fx;
    auto describe = [&](const char* name, int nwid) {
        std::string d = "network_id " + std::to_string(nwid) +
                        "\nlogical_id 3\nktb_type 32\ndriver mlx5\nwindow_size 4096 65536\nmemory 1048576\n"
                        "windows 0 1\nstate READY\n";
        fx.write(std::string("var/run/quarv/vnsd/") + name, d);
        fx.write(std::string("sys/class/net/") + name + "/operstate", "up\n");
    };
    // Network 7 is described and added before network 3, so the order 3, 7 expected below can only
    // come from the ids and not from the order of insertion.
    describe("ib7", 7);
    describe("ib3", 3);
    auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("tables-node"));
    // The test's own reference keeps the machine alive while it is set as the local one.
    m->get_ref("test");
    StartdMachine::setLocal(m);
    for (const char* n : {"ib7", "ib3"}) {
        auto* sw = new QvSwitchAdapter(n);
        string msg;
        ASSERT_EQ(sw->record_status(msg), 0) << msg.data();
        auto* agg = new QvAggregateAdapter((std::string("agg_") + n).c_str());
        agg->managedAdapters().add(sw);
        m->addAdapter(agg);
    }
    // An adapter that is no aggregate: it must add no network to the build, and indeed two fills
    // are expected, not three.
    m->addAdapter(new QvAdapter("eth0"));

    TablesStep* s = newStep();
    s->taskcount(2);
    // Network id 0 means the usage names no network. With one instance it gives one table for each
    // aggregate network, two in all.
    QvNetworkUsage* u = usage(0, 1, 2, QvNetworkUsage::US);
    s->addNetworkUsage(u);
    s->buildLocalNetworks();
    EXPECT_EQ(s->take(), (std::vector<std::string>{"fill(3,1)", "fill(7,1)", "start"}));
    ASSERT_EQ(s->localNetworkTables().size(), 2);
    EXPECT_EQ(s->localNetworkTables().getSwitchTable(0)->networkId, 3U);
    EXPECT_EQ(s->localNetworkTables().getSwitchTable(1)->networkId, 7U);
    // Tables of one context are numbered across the networks.
    EXPECT_EQ(s->localNetworkTables().getSwitchTable(1)->tableId, 1);
    // The build worked with the ids 3 and 7, yet the usage still remembers that it was given none.
    EXPECT_EQ(u->savedNetworkId(), 0U);

    // The global pointer is cleared before the reference goes, so it never points at a released
    // machine.
    StartdMachine::setLocal(nullptr);
    m->rel_ref("test");
}

// Follows each property from the usage, the step and the job into the table. Network 9 is named
// outright, so no aggregate is needed, and (3 - 1) * 2 gives the 4 tasks expected at the end.
TEST_F(LocalTables, TheTablesOfAUsageCarryItsIdentity) {
    TablesStep* s = newStep();
    s->taskcount(3);
    s->endpoints = 2;
    QvNetworkUsage* u = usage(9, 1, 4, QvNetworkUsage::IP, 1);
    u->immediateSendBuffers(8);
    // A spec of 0 set here comes out as true on the table. For the collective groups no spec is
    // set, and the table's flag is expected to be false.
    u->immediateSendBuffersSpec(0);
    u->collectiveGroups(2);
    s->addNetworkUsage(u);
    s->buildLocalNetworks();
    QvSwitchTable* t = s->localNetworkTables().getSwitchTable(0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->type_name(), "QvSwitchTableIP");
    EXPECT_EQ(t->networkId, 9U);
    EXPECT_EQ(t->contextId, 4);
    EXPECT_EQ(t->tableId, 0);
    EXPECT_EQ(t->instance, 0);
    EXPECT_EQ(t->jobKey, 4242);
    EXPECT_STREQ(t->jobStepId.data(), kId);
    EXPECT_STREQ(t->protocol.data(), "MPI");
    EXPECT_FALSE(t->isUserSpace);
    EXPECT_EQ(t->jobMode, QvNetworkUsage::IP);
    EXPECT_EQ(t->networkType, 1);
    EXPECT_TRUE(t->isIPv4);
    EXPECT_EQ(t->immediateSendBuffers, 8);
    EXPECT_TRUE(t->immediateSendBuffSpec);
    EXPECT_EQ(t->collectiveGroups, 2);
    EXPECT_FALSE(t->collectiveGrpsSpec);
    EXPECT_FALSE(t->isLoaded());
    EXPECT_EQ(t->totalTasks(), 4);
    EXPECT_EQ(u->savedNetworkId(), 9U);
}

// The table id counts on within a context over all its usages, while the instance starts again at
// 0 with each usage. Networks 5 and 8 share context 6 and so get table ids 0 to 3; context 7 has a
// counter of its own.
TEST_F(LocalTables, TwoUsagesOfOneContextNumberTheirTablesInUsageOrder) {
    TablesStep* s = newStep();
    s->taskcount(2);
    s->addNetworkUsage(usage(5, 2, 6, QvNetworkUsage::US));
    s->addNetworkUsage(usage(8, 2, 6, QvNetworkUsage::US));
    s->addNetworkUsage(usage(8, 1, 7, QvNetworkUsage::US));
    s->buildLocalNetworks();
    ASSERT_EQ(s->localNetworkTables().size(), 5);
    // Each row is the context id, the table id and the instance, in the order the tables were
    // inserted.
    const int want[][3] = {{6, 0, 0}, {6, 1, 1}, {6, 2, 0}, {6, 3, 1}, {7, 0, 0}};
    for (int i = 0; i < 5; ++i) {
        QvSwitchTable* t = s->localNetworkTables().getSwitchTable(i);
        EXPECT_EQ(t->contextId, want[i][0]) << i;
        EXPECT_EQ(t->tableId, want[i][1]) << i;
        EXPECT_EQ(t->instance, want[i][2]) << i;
    }
}

TEST_F(LocalTables, TheBuildStartsSavesOrRejects) {
    // calls is the full sequence expected from one build, saved tells whether both records must
    // exist afterwards, and a null log means that the log is not examined.
    struct Case {
        const char* name;
        std::vector<QvNetworkUsage*> usages;
        bool fill_fails;
        std::vector<std::string> calls;
        bool saved;
        const char* log;
    };
    // The usages are made per case: the step holds them.
    std::vector<Case> cases;
    // Without usages nothing is filled and nothing is saved, but the step starts all the same.
    cases.push_back({"no usages: started at once", {}, false, {"start"}, false,
                     "NTBL:sched.example.org.12.0: No Network Usages are specified .\n"});
    cases.push_back({"a failed fill: rejected, neither saved nor started",
                     {usage(5, 1, 0, QvNetworkUsage::US)},
                     true,
                     {"fill(5,1)", "reject(27,)"},
                     false,
                     nullptr});
    // 1024 is the first value past the range; together with -1 below it pins both ends. The check
    // comes before the fill, so no "fill" is recorded.
    cases.push_back({"a context id past the counters",
                     {usage(5, 1, 1024, QvNetworkUsage::US)},
                     false,
                     {"reject(27,)"},
                     false,
                     "The context id 1024 of a network usage is outside 0 to 1023.\n"});
    cases.push_back({"a negative context id",
                     {usage(5, 1, -1, QvNetworkUsage::US)},
                     false,
                     {"reject(27,)"},
                     false,
                     "The context id -1 of a network usage is outside 0 to 1023.\n"});
    // Network id 0 on a machine without aggregates yields no table. The build itself does not fail
    // on that; the save that follows finds nothing to write and rejects, which also prevents the
    // start.
    cases.push_back({"no table built (no aggregates): the save rejects, no start",
                     {usage(0, 1, 0, QvNetworkUsage::US)},
                     false,
                     {"reject(27,)"},
                     false,
                     nullptr});
    cases.push_back({"built, saved and started",
                     {usage(5, 1, 0, QvNetworkUsage::US)},
                     false,
                     {"fill(5,1)", "start"},
                     true,
                     "NTBL:sched.example.org.12.0: The local Network Tables are builted and Job is Started.\n"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TablesStep* s = newStep();
        s->taskcount(2);
        s->fill_fails = c.fill_fails;
        for (QvNetworkUsage* u : c.usages) s->addNetworkUsage(u);
        // D_DAEMON is needed besides D_ALWAYS for some of the messages looked for; the capture
        // must exist before the build runs.
        LogCapture log(D_ALWAYS | D_DAEMON);
        s->buildLocalNetworks();
        EXPECT_EQ(s->take(), c.calls);
        EXPECT_EQ(!nothingSaved(), c.saved);
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
}

// ---- the saved tables

TEST_F(LocalTables, TheRecordsHoldEachTableAsThePartLaysItOut) {
    const uint64_t nwid = 0x100000007ULL;
    struct Case {
        const char* name;
        int version;
        const char* kind;
        // The entry records of tasks 0, 1 and 2 (the second table: 3 to 5).
        std::vector<int32_t> (*entry)(int task, int i);
    };
    const Case cases[] = {
        {"219: plain entries", 219, "plain",
         [](int t, int i) { return record({t, 10 + i, 20 + i, 30 + i, 40 + i, 50 + i, 60 + i, 70 + i}); }},
        {"219: a kind table still gets plain entries", 219, "IB",
         [](int t, int i) { return record({t, 10 + i, 20 + i, 30 + i, 40 + i, 50 + i, 60 + i, 70 + i}); }},
        {"220: InfiniBand", 220, "IB",
         [](int t, int i) { return record({t, 0x0A0B0C0D, 20 + i, 30 + i, 40 + i, 0xC1, 0xB1, 70 + i}); }},
        {"220: host fabric interface", 220, "HFI",
         [](int t, int i) { return record({t, 0, 20 + i, 30 + i, 40 + i, 0xD1, 0, 70 + i}); }},
        {"220: IP", 220, "IP", [](int t, int i) { return record({t, 0x0A0B0C0D, 0, 0, 40 + i, 0, 0, 0}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TablesStep* s = newStep(c.version);
        // The tables are put in directly, so this checks the save alone, apart from the build.
        s->localNetworkTables().insertNetworkTable(localTable(c.kind, 0, 0));
        s->localNetworkTables().insertNetworkTable(localTable(c.kind, 1, 3));
        EXPECT_EQ(s->saveLocalNetworkTables(), 1);
        EXPECT_TRUE(s->take().empty());

        const int mode = std::string(c.kind) == "IP" ? 1 : 0;
        const int us = mode == 0 ? 1 : 0;
        std::vector<int32_t> want;
        for (int table = 0; table < 2; ++table) {
            append(want, header(4242, nwid, 1, table, mode, us, 0, 3));
            // Task ids run on into the second table (3, 4, 5) while the other fields start again
            // with i, just as localTable() made them.
            for (int i = 0; i < 3; ++i) append(want, c.entry(table * 3 + i, i));
        }
        int count = 0;
        std::vector<int32_t> got = savedWords(&count);
        // Two tables of one header and three entries each make 8 records, and 8 * 40 bytes are
        // 320.
        EXPECT_EQ(count, 8);
        EXPECT_EQ(got.size() * 4, 320U);
        EXPECT_EQ(got, want);
    }
}

// Saves with one step and restores with another over the same directory, then compares table by
// table. Only what the kind's layout stores can come back, so the expectation differs by kind.
TEST_F(LocalTables, ASaveAndARestoreGiveTheSameTables) {
    for (const char* kind : {"plain", "IB", "HFI", "IP"}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        // Plain tables are tried at 219 because a save at 220 refuses a table without a block.
        const int version = std::string(kind) == "plain" ? 219 : 220;
        TablesStep* before = newStep(version);
        before->localNetworkTables().insertNetworkTable(localTable(kind, 0, 0));
        before->localNetworkTables().insertNetworkTable(localTable(kind, 1, 3));
        ASSERT_EQ(before->saveLocalNetworkTables(), 1);

        // The restarted startd's step, rebuilt from the same file.
        TablesStep* after = newStep(version, false);
        after->statusFile(new StatusFile(string(kId), string(dir.c_str())));
        // Forces the kind on restore, except for plain, where the step's own choice at 219 has to
        // produce the plain table.
        after->kind = std::string(kind) == "plain" ? "" : kind;
        EXPECT_EQ(after->restoreLocalNetworkTables(), 1);
        // One traversal for both tables, made after the walk over the records is done, not one for
        // each table.
        EXPECT_EQ(after->take(), (std::vector<std::string>{"traverse(ConsumeSWT,2)"}));
        EXPECT_EQ(after->switchTableCount(), 2);
        ASSERT_EQ(after->localNetworkTables().size(), 2);
        for (int i = 0; i < 2; ++i) {
            QvSwitchTable* a = before->localNetworkTables().getSwitchTable(i);
            QvSwitchTable* b = after->localNetworkTables().getSwitchTable(i);
            EXPECT_STREQ(b->type_name(), a->type_name());
            EXPECT_EQ(b->isSameTable(*a), 1);
            EXPECT_EQ(b->jobKey, 4242);
            EXPECT_EQ(b->jobMode, a->jobMode);
            EXPECT_EQ(b->isUserSpace, a->isUserSpace);
            EXPECT_EQ(b->networkType, a->networkType);
            // The loaded state is not part of the records, so a restored table starts as not
            // loaded.
            EXPECT_FALSE(b->isLoaded());
            std::vector<QvSwitchTableEntry> ea = a->entries(), eb = b->entries();
            ASSERT_EQ(eb.size(), 3U);
            for (size_t k = 0; k < 3; ++k) {
                // Each kind keeps its own words; the rest stay as a new entry has them.
                QvSwitchTableEntry want;
                // Begins from a default entry and copies what the kind stores. For IP that is just
                // the task id and the logical id; for a plain table the whole entry is taken
                // further down.
                want.task_id = ea[k].task_id;
                want.logical_id = ea[k].logical_id;
                if (std::string(kind) != "IP") {
                    want.adapter_window = ea[k].adapter_window;
                    want.adapter_window_index = ea[k].adapter_window_index;
                    want.preempted_resource = ea[k].preempted_resource;
                }
                if (std::string(kind) == "plain") want = ea[k];
                EXPECT_EQ(eb[k], want) << k;
            }
            // The block holds the last entry's values.
            const unsigned char* blk = b->ktbBlock();
            if (std::string(kind) == "IB") {
                // A table has one block for all its entries, so after the restore it shows entry
                // 2: in the second table that is task 5, window 22 and logical id 42.
                EXPECT_EQ(KtbTaskBlock::get32(blk, KtbTaskBlock::TaskId), ea[2].task_id);
                EXPECT_EQ(KtbTaskBlock::get16(blk, KtbTaskBlock::Window), ea[2].adapter_window);
                EXPECT_EQ(KtbTaskBlock::get32(blk, KtbTaskBlock::ValueA), 0x0A0B0C0D);
                EXPECT_EQ(KtbTaskBlock::get32(blk, KtbTaskBlock::LogicalId), ea[2].logical_id);
                EXPECT_EQ(KtbTaskBlock::get8(blk, KtbTaskBlock::ByteB), 0xB1);
                EXPECT_EQ(KtbTaskBlock::get8(blk, KtbTaskBlock::ByteC), 0xC1);
            } else if (std::string(kind) == "HFI") {
                EXPECT_EQ(KtbTaskBlock::get8(blk, KtbTaskBlock::ByteD), 0xD1);
            } else if (std::string(kind) == "IP") {
                EXPECT_EQ(KtbTaskBlock::get32(blk, KtbTaskBlock::TaskId), ea[2].task_id);
                EXPECT_EQ(KtbTaskBlock::get32(blk, KtbTaskBlock::ValueA), 0x0A0B0C0D);
            } else {
                EXPECT_EQ(blk, nullptr);
            }
        }
    }
}

TEST_F(LocalTables, ThePlainRecordsOfAnEarlierRunRestoreAsEightArraysOfThree) {
    std::vector<int32_t> w;
    // Written by hand rather than by a save, so it still catches a change made to save and restore
    // alike. One header and three entries give the count 4.
    append(w, header(7, 5, 2, 0, 0, 1, 0, 3));
    for (int i = 0; i < 3; ++i) append(w, record({i, 1, 2, 3, 4, 5, 6, 7}));
    writeRecords(4, w);
    TablesStep* s = newStep(219, false);
    s->statusFile(new StatusFile(string(kId), string(dir.c_str())));
    EXPECT_EQ(s->restoreLocalNetworkTables(), 1);
    ASSERT_EQ(s->localNetworkTables().size(), 1);
    QvSwitchTable* t = s->localNetworkTables().getSwitchTable(0);
    EXPECT_STREQ(t->type_name(), "QvSwitchTable");
    EXPECT_EQ(t->jobKey, 7);
    EXPECT_EQ(t->networkId, 5U);
    EXPECT_EQ(t->contextId, 2);
    EXPECT_TRUE(t->isUserSpace);
    std::vector<QvSwitchTableEntry> e = t->entries();
    ASSERT_EQ(e.size(), 3U);
    // The eight words of a record map to the entry's fields in their declared order, with the task
    // id first.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e[i], (QvSwitchTableEntry{i, 1, 2, 3, 4, 5, 6, 7}));
}

// A wrong total refuses everything, while a wrong header loses only the tables from that header
// on. Either way the result is 0, but the tables read before a bad header stay in the step.
TEST_F(LocalTables, ABrokenRecordSetStopsTheWalkAndKeepsWhatCameBefore) {
    // Three tables of one entry each; the second one's header is damaged.
    auto three = [] {
        // Gives 6 records of 40 bytes, 240 in all, with headers at records 0, 2 and 4.
        std::vector<int32_t> w;
        for (int t = 0; t < 3; ++t) {
            append(w, header(7, 5, 2, t, 0, 1, 0, 1));
            append(w, record({t, 1, 2, 3, 4, 5, 6, 7}));
        }
        return w;
    };
    struct Case {
        const char* name;
        int count;
        std::vector<int32_t> words;
        int want_rc, want_tables;
        const char* log;
    };
    std::vector<Case> cases;
    {
        std::vector<int32_t> w = three();
        // Word 9 of record 2 is the second header's entry count. Its entries would begin at record
        // 3 and end at 3 + 4 = 7, past the 6 there are; the first table is already complete and is
        // kept.
        w[2 * 10 + 9] = 4;  // the second header names entries past the end
        cases.push_back({"entries past the count", 6, w, 0, 1, "names 4 entries beyond the 6 records.\n"});
    }
    {
        std::vector<int32_t> w = three();
        // A negative count must be refused as well; a check of the upper end alone would let it
        // through.
        w[2 * 10 + 9] = -1;
        cases.push_back({"a negative entry count", 6, w, 0, 1, "names -1 entries beyond the 6 records.\n"});
    }
    // Seven records would need 280 bytes. The mismatch is found before any table is made, so not
    // even the intact first table appears.
    cases.push_back({"a count longer than the record", 7, three(), 0, 0,
                     "The network table count 7 does not match the 240 bytes of the table records.\n"});
    cases.push_back({"a count shorter than the record", 5, three(), 0, 0,
                     "The network table count 5 does not match the 240 bytes of the table records.\n"});
    cases.push_back({"a negative count", -3, three(), 0, 0, "The network table count -3 does not match"});
    // A count of 0 is a success with nothing to do, even though the table bytes are there and do
    // not match it.
    cases.push_back({"nothing to restore", 0, three(), 1, 0,
                     "There are no network tables to restore from status file.\n"});
    cases.push_back({"all good", 6, three(), 1, 3, "The network tables size 3.\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        writeRecords(c.count, c.words);
        TablesStep* s = newStep(219, false);
        s->statusFile(new StatusFile(string(kId), string(dir.c_str())));
        LogCapture log(D_ALWAYS | D_DAEMON);
        EXPECT_EQ(s->restoreLocalNetworkTables(), c.want_rc);
        EXPECT_EQ(s->switchTableCount(), c.want_tables);
        EXPECT_EQ(s->localNetworkTables().size(), c.want_tables);
        std::vector<std::string> want;
        // The tables that were kept are still handed to the traversal when the walk ended in an
        // error; with none kept there is no traversal.
        if (c.want_tables > 0) want.push_back("traverse(ConsumeSWT," + std::to_string(c.want_tables) + ")");
        EXPECT_EQ(s->take(), want);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

// In contrast to a failed write, having nothing fit to save rejects the step.
TEST_F(LocalTables, ASaveWithoutTablesOrBlocksRejectsAndWritesNothing) {
    struct Case {
        const char* name;
        int version;
        const char* kind;  // nullptr: no local table
    };
    const Case cases[] = {
        {"no local table", 220, nullptr},
        {"no local table at 219", 219, nullptr},
        {"a plain table at 220", 220, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TablesStep* s = newStep(c.version);
        if (c.kind != nullptr) {
            // A good table goes in first, so the case shows that one unfit table keeps the whole
            // set from being written, the good one included.
            s->localNetworkTables().insertNetworkTable(localTable("IB", 0, 0));
            s->localNetworkTables().insertNetworkTable(localTable(c.kind, 1, 3));
        }
        EXPECT_EQ(s->saveLocalNetworkTables(), 0);
        EXPECT_EQ(s->take(), (std::vector<std::string>{"reject(27,)"}));
        EXPECT_TRUE(nothingSaved());
    }
}

// A status file whose writes fail.
class FailingStatusFile : public StatusFile {
public:
    FailingStatusFile(const string& id, const string& dir) : StatusFile(id, dir) {}
    int failing = -1;  // the key that fails; -1 every key
    // save() goes through this method, so refusing a key here looks to the step like a failed
    // write. Keys that are not singled out reach the real file.
    int writeRecord(const RecordFile::Record& r) override {
        if (failing == -1 || failing == static_cast<int>(r.key)) return STATUS_FILE_FAILURE;
        return StatusFile::writeRecord(r);
    }
};

TEST_F(LocalTables, EachSaveFailureSaysWhatFailed) {
    struct Case {
        const char* name;
        // -2 is the test's own mark for leaving the status file out; it differs from the -1 that
        // makes every write fail.
        int failing;  // -2: no status file
        std::vector<const char*> logs;
    };
    const Case cases[] = {
        {"no status file", -2, {"int StartdStep::saveLocalNetworkTables(): Failed to write Local Network Tables. The "
                                "Status file s NULL.\n"}},
        {"the size fails", StatusFile::NETWORK_TABLES_SIZE,
         {"Failed to write Local Network Tables Size to Status file for step (sched.example.org.12.0).\n"}},
        {"the tables fail", StatusFile::NETWORK_TABLES,
         {"Failed to write Local Network Tables to Status file for step (sched.example.org.12.0).\n"}},
        {"both fail", -1,
         {"Failed to write Local Network Tables Size to Status file for step (sched.example.org.12.0).\n",
          "Failed to write Local Network Tables to Status file for step (sched.example.org.12.0).\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TablesStep* s = newStep(220, false);
        if (c.failing != -2) {
            auto* f = new FailingStatusFile(string(kId), string(dir.c_str()));
            f->create();
            f->failing = c.failing;
            s->statusFile(f);
        }
        s->localNetworkTables().insertNetworkTable(localTable("IB", 0, 0));
        LogCapture log(D_ALWAYS);
        // The return value 0 reports the failure, yet no rejection is recorded.
        EXPECT_EQ(s->saveLocalNetworkTables(), 0);
        // The step runs on without saved tables: not rejected.
        EXPECT_TRUE(s->take().empty());
        for (const char* l : c.logs) EXPECT_NE(log.text().find(l), std::string::npos) << l;
    }
}

TEST_F(LocalTables, EachRestoreFailureSaysWhatFailed) {
    std::vector<int32_t> two;
    // Two tables of one entry each, 4 records that are valid in themselves, so a failure in the
    // last two cases comes from the table object and not from the data.
    for (int t = 0; t < 2; ++t) {
        append(two, header(7, 5, 2, t, 0, 1, 0, 1));
        append(two, record({t, 1, 2, 3, 4, 5, 6, 7}));
    }
    struct Case {
        const char* name;
        // Each step up gets the restore further before it fails. The first two return 1, since a
        // step without saved tables can go on; from 2 on a size was saved, so failing to rebuild
        // the tables returns 0.
        int setup;  // 0 no status file, 1 no records, 2 only the size, 3 a blockless kind, 4 no table object
        int rc;
        const char* log;
    };
    const Case cases[] = {
        {"no status file", 0, 1, "Step sched.example.org.12.0: No valid status file exist.\n"},
        {"no size record", 1, 1,
         "Step sched.example.org.12.0: Failed to restore network table array size from status file.\n"},
        {"no table records", 2, 0,
         "Step sched.example.org.12.0: Failed to restore network table buffer from status file.\n"},
        {"a kind table without its block", 3, 0, "Step sched.example.org.12.0: Did not allocate network table buffer.\n"},
        {"no table object", 4, 0, "Step sched.example.org.12.0: Cannot allocate memory for network table object.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.setup == 2) {
            StatusFile f{string(kId), string(dir.c_str())};
            f.create();
            f.save(StatusFile::NETWORK_TABLES_SIZE, 4);
        } else if (c.setup >= 3) {
            writeRecords(4, two);
        }
        TablesStep* s = newStep(220, false);
        if (c.setup == 1) {
            // Created but left without table records, unlike the file attached below, which opens
            // what was written above.
            auto* f = new StatusFile(string(kId), string(dir.c_str()));
            f->create();
            s->statusFile(f);
        } else if (c.setup >= 2) {
            s->statusFile(new StatusFile(string(kId), string(dir.c_str())));
        }
        if (c.setup == 3) s->kind = "blockless";
        if (c.setup == 4) s->null_table = true;
        LogCapture log(D_ALWAYS | D_DAEMON);
        EXPECT_EQ(s->restoreLocalNetworkTables(), c.rc);
        // No table may be left behind by a failed restore, and with none present the traversal
        // must not run.
        EXPECT_EQ(s->localNetworkTables().size(), 0);
        EXPECT_TRUE(s->take().empty());
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

}  // namespace
