// The process table: the /proc reader over fixture stat files (the walk's
// edge cases and junk), the descendant search, user names, the scaling by
// the machine's speed factor, a real process tree in the real /proc, and the
// usage passes of the starter table with the version and detail rules.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/common/CtlParms.h"
#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "fwork/QvNetProcess.h"
#include "job/DispatchUsage.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/AcctEventCommand.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/tests/SysFixture.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

namespace {

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// Fixture times are written as multiples of this, so a utime of 2 * Tck reads back as exactly two
// seconds whatever the machine's tick rate.
const int64_t Tck = sysconf(_SC_CLK_TCK);

// One stat text: 52 fields as the kernel writes them, with the ones the
// reader takes set; fields below 52 cuts the text short.
struct Stat {
    int pid = 1;
    std::string comm = "proc";
    char state = 'S';
    int ppid = 0;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    unsigned long long flags = 0, minflt = 0, majflt = 0, nswap = 0;
    // The cut is by count from the front: 37 keeps indices 0 to 36, so even nswap at index 35 is
    // there and the reader refuses the text for its length alone.
    int fields = 52;
    bool newline = true;
    std::string text() const {
        // The index is the field number in proc(5) less one: utime, field 14 there, sits at f[13].
        // Fields that no member sets stay "0".
        std::vector<std::string> f(52, "0");
        f[0] = std::to_string(pid);
        f[1] = "(" + comm + ")";
        f[2] = std::string(1, state);
        f[3] = std::to_string(ppid);
        f[8] = std::to_string(flags);
        f[9] = std::to_string(minflt);
        f[11] = std::to_string(majflt);
        f[13] = std::to_string(utime);
        f[14] = std::to_string(stime);
        f[15] = std::to_string(cutime);
        f[16] = std::to_string(cstime);
        f[35] = std::to_string(nswap);
        std::string out;
        for (int i = 0; i < fields; ++i) {
            if (i > 0) out += " ";
            out += f[static_cast<size_t>(i)];
        }
        if (newline) out += "\n";
        return out;
    }
};

class ProcFixture : public SysFixture {
public:
    // The entry's name is apart from the pid in the text, which lets a test write ".123", "self"
    // or deliberately broken content.
    void proc(const std::string& name, const std::string& stat) const { write("proc/" + name + "/stat", stat); }
    void proc(const Stat& s) const { proc(std::to_string(s.pid), s.text()); }
};

// A walk's entry of that pid, or null.
ProcessTableEntry* entryOf(ProcessTable& t, int pid) {
    // The result points into the table's own array, so look the entry up again after another walk.
    for (ProcessTableEntry* e = t.begin(); e != t.end(); ++e)
        if (e->pid == pid) return e;
    return nullptr;
}

// Splits ticks into whole seconds and microseconds. At 100 ticks a second, 250 becomes {2,
// 500000}.
rusage64::timeval64 ticks(long long n) { return {n / Tck, (n % Tck) * (1000000 / Tck)}; }

// The pids that the descendant search listed, from its trace.
std::set<int> listedPids(const std::string& log) {
    std::set<int> out;
    const std::string head = "scan_tree() : Content of pid_table[] :\n";
    size_t at = log.find(head);
    // The heading is missing when the trace bit is off or the search was aborted; both give an
    // empty set.
    if (at == std::string::npos) return out;
    // The list runs as long as lines start with two blanks. std::stoi skips those blanks and stops
    // after the pid, so the rest of a line does not matter.
    std::istringstream in(log.substr(at + head.size()));
    std::string line;
    while (std::getline(in, line) && line.rfind("  ", 0) == 0) out.insert(std::stoi(line));
    return out;
}

}  // namespace

// Each case gets its own fixture directory and table, so nothing from one walk can reach the next.
// One bad stat file fails the whole walk, even with a good entry 7 beside it.
TEST(ProcessTable, WalkOverFixtureFiles) {
    Thread::init_origin_thread();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // proc entry, stat text
        bool ok;
        // %P stands for the fixture's root, which is known only once the fixture exists. An empty
        // text means that the log is not checked.
        std::string log;
    };
    Stat a;
    a.pid = 7;
    Stat dot;
    dot.pid = 123;
    Stat shortStat;
    shortStat.pid = 9;
    shortStat.fields = 37;
    Stat exact;
    exact.pid = 11;
    std::string exactText = exact.text();
    // Padded in the last field to exactly 1,023 bytes.
    exactText.insert(exactText.size() - 1, std::string(1023 - exactText.size(), '7'));
    // An entry named ".123" counts as a process while "self" is passed over, so its junk content
    // never fails the walk.
    const Case cases[] = {
        {"plain and dot entries", {{"7", a.text()}, {".123", dot.text()}, {"self", "junk"}}, true, ""},
        {"a field short", {{"7", a.text()}, {"9", shortStat.text()}}, false,
         "Error: file %P/proc/9/stat has only 37 item(s) instead of 38.\n"},
        {"exactly 1,023 bytes", {{"11", exactText}}, true, ""},
        {"0 bytes", {{"7", a.text()}, {"12", ""}}, false, "Unable to read the %P/proc/12/stat file.\n"},
        {"an empty line", {{"13", "\n"}}, false, "Error: file %P/proc/13/stat has only 1 item(s) instead of 38.\n"},
    };
    // Checks the test's own padding: the text must be 1,023 bytes with the newline still last, or
    // the case would not exercise that length.
    ASSERT_EQ(exactText.size(), 1023u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcFixture fx;
        for (const auto& [name, text] : c.files) fx.proc(name, text);
        ProcessTable t;
        LogCapture log(D_ALWAYS | 0x8020000000ULL);
        EXPECT_EQ(t.walk_tree(), c.ok ? 1 : 0);
        std::string want = c.log;
        if (size_t p = want.find("%P"); p != std::string::npos) want.replace(p, 2, fx.root);
        if (!want.empty()) {
            EXPECT_TRUE(has(log.take(), want));
        }
        if (!c.ok) continue;
        int expected = 0;
        // The leading-dot entry is counted here too; "self" alone is left out.
        for (const auto& f : c.files) expected += f.first != "self" ? 1 : 0;
        EXPECT_EQ(t.numProcs(), expected);
        EXPECT_EQ(t.end() - t.begin(), expected);
    }
    // No /proc at all.
    ProcFixture fx;
    // With the directory itself gone the walk reports failure, not an empty but successful table.
    std::filesystem::remove_all(fx.path("proc"));
    ProcessTable t;
    LogCapture log(D_ALWAYS | 0x8020000000ULL);
    EXPECT_EQ(t.walk_tree(), 0);
    EXPECT_TRUE(has(log.take(), "Cannot open /proc directory.\n"));
}

// One walk reads every entry, and the checks follow afterwards. Six of the seven entries become
// processes: 20, 21, 0, 22, 23 and 24.
TEST(ProcessTable, FieldsLabelsAndJunk) {
    Thread::init_origin_thread();
    ProcFixture fx;
    Stat plain;
    plain.pid = 20;
    plain.ppid = 1;
    plain.comm = "bash";
    plain.utime = 250;
    plain.stime = 7;
    plain.cutime = 3;
    plain.cstime = 4;
    plain.flags = 4194560;
    plain.minflt = 99;
    plain.majflt = 5;
    plain.nswap = 6;
    fx.proc(plain);
    Stat zombie;
    zombie.pid = 21;
    zombie.state = 'Z';
    fx.proc(zombie);
    Stat kernel;
    // The name in the file is still "proc"; the label "*kernel*" comes from pid 0, as "*zombie*"
    // above comes from state Z.
    kernel.pid = 0;
    fx.proc(kernel);
    // A name with blanks and parentheses cannot move the later fields.
    Stat tricky;
    tricky.pid = 22;
    tricky.ppid = 20;
    // Cut at the first closing parenthesis, this would read as state R with parent 1. The checks
    // for state S and parent 20 hold only if the name ends at the last one.
    tricky.comm = "a) R 1 (b";
    tricky.utime = 40;
    fx.proc(tricky);
    // A 16-byte name keeps 15 characters and ends.
    Stat longName;
    longName.pid = 23;
    // Sixteen letters, so the expected label loses the final p.
    longName.comm = "abcdefghijklmnop";
    fx.proc(longName);
    // Junk numbers read as far as they are numbers; no newline at the end.
    Stat junk;
    junk.pid = 24;
    junk.newline = false;
    std::vector<std::string> f;
    {
        // Splitting on blanks keeps the field indices right because this process has the default
        // name, which holds no blank.
        std::istringstream words(junk.text());
        std::string w;
        while (words >> w) f.push_back(w);
    }
    // Nothing numeric leads this text, so the parent is read as 0.
    f[3] = "x1";      // ppid
    // A negative count is expected as 0, not wrapped round to a huge unsigned value.
    f[9] = "-3";      // minflt
    f[13] = "12abc";  // utime
    // Too large for 64 bits; the reader must stop at INT64_MAX.
    f[14] = "99999999999999999999999";
    std::string junkText;
    for (const std::string& w : f) junkText += (junkText.empty() ? "" : " ") + w;
    fx.proc("24", junkText);
    // A process that ended between the listing and the reading.
    std::filesystem::create_directories(fx.path("proc/25"));

    ProcessTable t;
    ASSERT_EQ(t.walk_tree(), 1);
    // Pid 25 has a directory but no stat file. It is left out without failing the walk, unlike an
    // empty stat file, which does fail it.
    EXPECT_EQ(t.numProcs(), 6);
    ProcessTableEntry* e = entryOf(t, 20);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ppid, 1);
    EXPECT_STREQ(e->label, "bash");
    EXPECT_STREQ(e->uname, "root");
    ASSERT_NE(e->proc, nullptr);
    EXPECT_EQ(e->proc->pi_state, 'S');
    EXPECT_EQ(e->proc->pi_flags, 4194560u);
    EXPECT_EQ(e->proc->minflt, 99u);
    EXPECT_EQ(e->proc->majflt, 5u);
    EXPECT_EQ(e->proc->nswap, 6u);
    EXPECT_EQ(e->proc->utime, 250);
    EXPECT_EQ(e->proc->cstime, 4);
    // Fills ru with the process's own times and cru with those of the children it has waited for,
    // both converted from ticks. The raw tick counts stay in proc.
    e->get_usage();
    ASSERT_NE(e->ru, nullptr);
    EXPECT_EQ(e->ru->ru_utime, ticks(250));
    EXPECT_EQ(e->ru->ru_stime, ticks(7));
    EXPECT_EQ(e->ru->ru_minflt, 99);
    EXPECT_EQ(e->cru->ru_utime, ticks(3));
    EXPECT_EQ(e->cru->ru_stime, ticks(4));
    EXPECT_EQ(e->cru->ru_minflt, 0);
    // Releases the usage and clears the pointer, so ru may be read only between get_usage and this
    // call.
    EXPECT_EQ(e->free_node(), 0);
    EXPECT_EQ(e->ru, nullptr);
    EXPECT_STREQ(entryOf(t, 21)->label, "*zombie*");
    EXPECT_STREQ(entryOf(t, 0)->label, "*kernel*");
    ProcessTableEntry* tr = entryOf(t, 22);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->ppid, 20);
    EXPECT_EQ(tr->proc->utime, 40);
    EXPECT_EQ(tr->proc->pi_state, 'S');
    EXPECT_STREQ(tr->label, "a) R 1 (b");
    EXPECT_STREQ(entryOf(t, 23)->label, "abcdefghijklmno");
    ProcessTableEntry* j = entryOf(t, 24);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->proc->pi_ppid, 0);
    EXPECT_EQ(j->proc->minflt, 0u);
    EXPECT_EQ(j->proc->utime, 12);
    EXPECT_EQ(j->proc->stime, INT64_MAX);
    EXPECT_EQ(entryOf(t, 25), nullptr);
    EXPECT_EQ(entryOf(t, 0)->ckptUserTime(), 0);
}

// Two arrays are sized by different rules: the process records grow when full and are kept, while
// the node array is fitted to the number of processes on each walk.
TEST(ProcessTable, FullTablesGrowAndTheNodeArrayFollows) {
    Thread::init_origin_thread();
    ProcFixture fx;
    for (int pid = 1; pid <= 1024; ++pid) {
        Stat s;
        s.pid = pid;
        // Makes one long chain, with pid 1 under parent 0.
        s.ppid = pid - 1;
        fx.proc(s);
    }
    ProcessTable t;
    EXPECT_EQ(t.maxProcs(), 1024);
    EXPECT_EQ(t.tableSize(), 1024);
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(t.walk_tree(), 1);
    // Exactly 1,024 processes fill the initial records, and that alone makes the table grow.
    // Taking the log also empties it, so the last check below sees the second walk's lines only.
    EXPECT_TRUE(has(log.take(), "Allocating ProcInfo Table for 1123 processes.\n"));
    EXPECT_EQ(t.maxProcs(), 1123);
    EXPECT_EQ(t.numProcs(), 1024);
    // One more than the processes found; the second walk gives 3 for 2 in the same way.
    EXPECT_EQ(t.tableSize(), 1025);
    // Far fewer processes: the node array shrinks, the records stay.
    for (int pid = 3; pid <= 1024; ++pid) std::filesystem::remove_all(fx.path("proc/" + std::to_string(pid)));
    ASSERT_EQ(t.walk_tree(), 1);
    EXPECT_EQ(t.numProcs(), 2);
    EXPECT_EQ(t.tableSize(), 3);
    // The larger record array survives a walk that needs two records, so no new allocation is
    // logged.
    EXPECT_EQ(t.maxProcs(), 1123);
    EXPECT_TRUE(log.take().find("Allocating") == std::string::npos);
}

TEST(ProcessTable, StepUsageOverTheStartersTree) {
    Thread::init_origin_thread();
    Startd d{1};
    struct Case {
        float factor;
    } cases[] = {{1.0f}, {2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        // The scaling functions are static and take the factor from the living Startd, so it has
        // to be set before the usage is collected.
        d.machine_factor = c.factor;
        ProcFixture fx;
        auto proc = [&](int pid, int ppid, long long ut, long long st, long long cut, long long cst) {
            Stat s;
            s.pid = pid;
            s.ppid = ppid;
            s.utime = ut;
            s.stime = st;
            s.cutime = cut;
            s.cstime = cst;
            fx.proc(s);
        };
        // The starter's own time goes to the starter's usage, but the time of children it has
        // waited for belongs to the job.
        proc(100, 1, 100, 10, 20, 2);  // the starter
        proc(101, 100, 300, 30, 0, 0);
        proc(102, 101, 50, 5, 10, 1);
        // The large times make a mistake plain: if this sibling were counted, the job's total
        // would be far off.
        proc(103, 1, 999, 999, 999, 999);  // not below the starter
        ProcessTable t;
        ASSERT_EQ(t.walk_tree(), 1);
        Rusage starter, job;
        // This one bit brings both the line before scaling and the list of pids into the log;
        // listedPids needs the latter.
        LogCapture log(0x8000000000ULL);
        t.collect_job_usage(entryOf(t, 100), &starter, &job);
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "STARTD: starter usage before scaling: PID 100, NAME proc\n"));
        // The search lists its root as well as the descendants, although the root's own time is
        // not added to the job.
        EXPECT_EQ(listedPids(text), (std::set<int>{100, 101, 102}));
        auto scaled = [&](long long n) {
            rusage64::timeval64 v = ticks(n);
            Startd::cpuscaleTimeval(&v);
            return v;
        };
        EXPECT_EQ(starter.usage().ru_utime, scaled(100));
        EXPECT_EQ(starter.usage().ru_stime, scaled(10));
        // The starter's waited-for children, then each descendant's own and
        // waited-for time, each scaled before it is added.
        rusage64 want{};
        // User ticks in the order they are added: 20 waited for by 100, then 300 and 0 of 101,
        // then 50 and 10 of 102. The sum is built from scaled parts because scaling can leave a
        // part unnormalized: at 100 ticks a second, 50 ticks times 2 is {0, 1000000}.
        for (long long n : {20LL, 300LL, 0LL, 50LL, 10LL}) {
            rusage64 add{};
            add.ru_utime = scaled(n);
            update_rusage(&want, &add);
        }
        EXPECT_EQ(job.usage().ru_utime, want.ru_utime);
        // Releases the usage that the collection hung on the entries; the pids stay in the table,
        // so entryOf still finds 101.
        t.freeNodes();
        EXPECT_EQ(entryOf(t, 101)->ru, nullptr);
    }
    d.machine_factor = 1.0f;
}

// Pids 5 and 6 name each other as parent, so a search from 5 has no natural end. The number of
// processes in the table is the bound that stops it.
TEST(ProcessTable, AParentCycleEndsTheSearchKeepingWhatWasAdded) {
    Thread::init_origin_thread();
    ProcFixture fx;
    Stat a, b, c;
    a.pid = 5;
    a.ppid = 6;
    // A whole second per process turns the total into a count of additions: two seconds mean two
    // entries were added.
    a.utime = Tck;
    b.pid = 6;
    b.ppid = 5;
    b.utime = Tck;
    c.pid = 7;
    // Stands outside the cycle and brings the process count to three, the limit named in the
    // message.
    c.ppid = 1;
    fx.proc(a);
    fx.proc(b);
    fx.proc(c);
    ProcessTable t;
    ASSERT_EQ(t.walk_tree(), 1);
    Rusage usage;
    LogCapture log(D_ALWAYS | 0x8000000000ULL);
    t.scan_tree(5, &usage);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "scan_tree() : Fatal error ... number of processes greater than 3 ...\n"));
    // The list is traced only when a search completes, which is also why listedPids gives an empty
    // set after an abort.
    EXPECT_FALSE(has(text, "Content of pid_table"));
    // 6 and then 5 were added before the third find overflowed the table.
    EXPECT_EQ(usage.usage().ru_utime.tv_sec, 2);
}

TEST(ProcessTable, Scaling) {
    struct Case {
        int value;
        float factor;
        int want;
    } limits[] = {
        {100, 1.0f, 100}, {100, 2.0f, 200}, {100, 0.5f, 50}, {3, 0.5f, 1},
        {0x7fffffff, 2.0f, 0x7fffffff}, {0x7fffffff, 0.5f, 0x7fffffff}, {-1, 2.0f, -1}, {-100, 0.5f, -100},
        {2000000000, 2.0f, 0x7fffffff}, {1500000000, 1.5f, 0x7fffffff}, {0, 3.0f, 0},
    };
    // The product is truncated, so 3 x 0.5 gives 1. Negative values and 0x7fffffff pass unchanged
    // whatever the factor, and a product beyond int is held at 0x7fffffff: 2000000000 x 2 does not
    // wrap.
    for (const Case& c : limits) {
        SCOPED_TRACE(std::to_string(c.value) + " x " + std::to_string(c.factor));
        EXPECT_EQ(Startd::limitsUnFactor(c.value, c.factor), c.want);
    }
    Thread::init_origin_thread();
    Startd d{1};
    struct Time {
        float factor;
        rusage64::timeval64 in, out;
    } times[] = {
        {2.0f, {0, 600000}, {1, 200000}},
        {2.0f, {0, 500000}, {0, 1000000}},  // exactly one second stays
        {1.0f, {5, 999999}, {5, 999999}},
        {3.0f, {1, 900000}, {4, 1700000}},  // one second is carried at most
        {0.5f, {3, 400000}, {1, 200000}},
    };
    // Seconds and microseconds are scaled separately, then one second is carried if the
    // microseconds exceed 1,000,000. {1, 900000} x 3 is {3, 2700000} and ends as {4, 1700000}.
    // Seconds are truncated: {3, 400000} x 0.5 gives {1, 200000}, and the half second is dropped.
    for (const Time& c : times) {
        SCOPED_TRACE(std::to_string(c.in.tv_sec) + "." + std::to_string(c.in.tv_usec) + " x " +
                     std::to_string(c.factor));
        d.machine_factor = c.factor;
        // The member form must agree with the static one when that is given the daemon's own
        // factor.
        EXPECT_EQ(d.limitsUnFactor(7), Startd::limitsUnFactor(7, c.factor));
        rusage64 r{};
        r.ru_utime = c.in;
        r.ru_stime = c.in;
        // Page faults are counts, not CPU time, so scaling has to leave them alone.
        r.ru_minflt = 11;
        Startd::cpuscaleRusage(&r);
        EXPECT_EQ(r.ru_utime, c.out);
        EXPECT_EQ(r.ru_stime, c.out);
        EXPECT_EQ(r.ru_minflt, 11);
    }
    // Both functions accept null and do nothing; the test passes if these calls return.
    Startd::cpuscaleRusage(nullptr);
    Startd::cpuscaleTimeval(nullptr);
    d.machine_factor = 1.0f;
}

TEST(ProcessTable, UserNames) {
    // The cache is shared by the whole process, so names looked up by earlier tests would upset
    // the checks on its content.
    ProcessTableEntry::resetUserCache();
    EXPECT_STREQ(ProcessTableEntry::idtouser(0), "root");
    EXPECT_STREQ(ProcessTableEntry::idtouser(1), "init");
    EXPECT_STREQ(ProcessTableEntry::idtouser(2), "swapper");
    struct passwd* own = getpwuid(getuid());
    ASSERT_NE(own, nullptr);
    // Copied at once, because getpwuid may return static storage that a later call overwrites.
    const std::string own_name = own->pw_name;
    // Uids 0 to 2 get the fixed names above, which need not match the password database.
    if (getuid() > 2) {
        EXPECT_EQ(ProcessTableEntry::idtouser(getuid()), own_name);
    }
    // The fixed names and the daemon's own are not cached.
    EXPECT_TRUE(ProcessTableEntry::cachedUids().empty());
    std::vector<std::pair<unsigned, std::string>> users;
    std::ifstream in("/etc/passwd");
    std::string line;
    std::set<unsigned> seen;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string part;
        while (std::getline(ls, part, ':')) f.push_back(part);
        if (f.size() < 3) continue;
        const unsigned uid = static_cast<unsigned>(std::stoul(f[2]));
        // Leaves out the uids that are answered without the cache, and repeated ones: a second
        // lookup of the same uid would be a hit and would not push an older name out.
        if (uid <= 2 || uid == getuid() || !seen.insert(uid).second) continue;
        struct passwd* pw = getpwuid(uid);
        // Keeps a user only if the system lookup gives the same name as the file, so the expected
        // names below do not depend on which source answers.
        if (pw != nullptr && f[0] == pw->pw_name) users.emplace_back(uid, f[0]);
    }
    // Eleven is one more than the cache holds, the least that shows an entry dropping out.
    // Skipping leaves the test here, so the checks further down do not run either.
    if (users.size() < 11) GTEST_SKIP() << "fewer than 11 users in /etc/passwd";
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(ProcessTableEntry::idtouser(users[i].first), users[i].second);
    std::vector<unsigned> cached = ProcessTableEntry::cachedUids();
    ASSERT_EQ(cached.size(), 10u);
    // Newest first; the first looked up has dropped out.
    EXPECT_EQ(cached.front(), users[10].first);
    // users[0] was the oldest and made room for users[10], which leaves users[1] as the oldest.
    EXPECT_EQ(cached.back(), users[1].first);
    // A hit does not reorder.
    EXPECT_EQ(ProcessTableEntry::idtouser(users[5].first), users[5].second);
    EXPECT_EQ(ProcessTableEntry::cachedUids(), cached);
    // An unknown uid is empty and not cached.
    const unsigned unknown = 3999999u;
    // The checks below need a uid that this machine does not know.
    ASSERT_EQ(getpwuid(unknown), nullptr);
    EXPECT_STREQ(ProcessTableEntry::idtouser(unknown), "");
    EXPECT_EQ(ProcessTableEntry::cachedUids(), cached);
    // The administrative user needs no lookup.
    ProcessTableEntry::adminUser(unknown, "quarv");
    EXPECT_STREQ(ProcessTableEntry::idtouser(unknown), "quarv");
    // Takes the administrative name back, as it is static and would answer for that uid in later
    // tests.
    ProcessTableEntry::adminUser(0, nullptr);
    ProcessTableEntry::resetUserCache();
}

namespace {

// CPU time of the calling process, in microseconds.
long long cpuMicros() {
    timespec ts{};
    // CPU time rather than wall time, so waiting or being preempted does not count.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Spins until the process itself has used that much CPU, so a busy machine makes it slower but not
// smaller. The volatile counter keeps the loop's work from being optimized away.
void burn(long long micros) {
    const long long end = cpuMicros() + micros;
    volatile unsigned long x = 0;
    while (cpuMicros() < end) x = x + 1;
}

// A child that forks its own child; both wait for a byte on go, the
// grandchild then burns a second of CPU and says so on done. Three
// processes below the root: child, grandchild and great-grandchild.
struct Tree {
    pid_t root = -1;
    int go[2] = {-1, -1};     // the burn order, read by the deepest only
    int end[2] = {-1, -1};    // closed by the test: every level ends
    int done[2] = {-1, -1};
    int ready[2] = {-1, -1};
    Tree() {
        // A failed pipe leaves root at -1, which the test's first assertion catches.
        if (pipe(go) != 0 || pipe(end) != 0 || pipe(done) != 0 || pipe(ready) != 0) return;
        root = fork();
        if (root == 0) {
            // The root drops these write ends before it forks, so no process below inherits them.
            // The reads on go and end can then see end of file as soon as the test closes its
            // side.
            close(go[1]);
            close(end[1]);
            close(done[0]);
            close(ready[0]);
            int depth = 0;
            // Each process forks at most once: the parent leaves the loop with its depth and the
            // child goes on one deeper. The root stays at 0, the next two stop at 1 and 2, and the
            // last leaves at 3 through the condition.
            while (depth < 3) {
                pid_t c = fork();
                if (c != 0) break;
                ++depth;
            }
            char b = 0;
            if (depth == 3) {
                // Sent by the deepest process, so its arrival proves that the whole chain exists.
                if (write(ready[1], "r", 1) != 1) _exit(2);
                // If the test closes go without an order, the read returns 0 and the burn is
                // skipped, so the tree can still end.
                if (read(go[0], &b, 1) == 1) {
                    // A tenth of a second more than the test asks for, to cover times that /proc
                    // rounds to whole ticks.
                    burn(1100000);
                    if (write(done[1], "d", 1) != 1) _exit(2);
                }
            }
            close(go[0]);
            // Every level lets go of its copy. If a fork failed and there is no deepest process,
            // the test's read then sees end of file instead of blocking.
            close(ready[1]);
            close(done[1]);
            // Every level waits for the end of the test.
            while (read(end[0], &b, 1) > 0) {
            }
            // Reached only after end is closed. Until then nobody is waited for, so the burnt CPU
            // stays in the deepest process's own time and the tree keeps its shape between passes.
            while (wait(nullptr) > 0) {
            }
            // Leaves without running the destructors and exit handlers copied from the test
            // process.
            _exit(0);
        }
        // The test gives up the ends it does not use; holding done[1] or ready[1] would keep its
        // own reads from ever seeing end of file.
        close(go[0]);
        close(end[0]);
        close(done[1]);
        close(ready[1]);
    }
    bool waitReady() {
        char b;
        return read(ready[0], &b, 1) == 1;
    }
    // Blocks until the burn is over. It works once per tree, since the deepest process reads a
    // single order.
    bool burnASecond() {
        char b = 'g';
        if (write(go[1], &b, 1) != 1) return false;
        return read(done[0], &b, 1) == 1;
    }
    // The order matters: closing go and end lets the processes finish, and only then can waitpid
    // return. Only the root is waited for here; the levels below are reaped by their own parents.
    ~Tree() {
        for (int fd : {go[1], end[1]})
            if (fd >= 0) close(fd);
        if (root > 0) waitpid(root, nullptr, 0);
        for (int fd : {done[0], ready[0]})
            if (fd >= 0) close(fd);
    }
};

// User and system time in one figure, so the split between them cannot affect the comparison of
// two passes.
long long micros(const rusage64& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

}  // namespace

TEST(ProcessTable, RealProcFindsAForkedTreeAndItsCpu) {
    Thread::init_origin_thread();
    // Turns from a fixture directory to the machine's own /proc, where the forked processes are.
    SysRoot::set(nullptr);
    Tree tree;
    ASSERT_GT(tree.root, 0);
    // Without this wait the first pass could run while the chain is still being forked and find
    // fewer than four processes.
    ASSERT_TRUE(tree.waitReady());
    ProcessTable t;
    // One whole usage pass with the tree's root as the starter. It frees the usage at the end, so
    // the second pass starts from fresh readings on the same table.
    auto pass = [&](std::set<int>& found) {
        EXPECT_EQ(t.walk_tree(), 1);
        Rusage starter, job;
        LogCapture log(0x8000000000ULL);
        t.collect_job_usage(entryOf(t, tree.root), &starter, &job);
        found = listedPids(log.take());
        t.freeNodes();
        return micros(job.usage()) + micros(starter.usage());
    };
    std::set<int> first_found, second_found;
    const long long before = pass(first_found);
    EXPECT_EQ(first_found.size(), 4u) << "the root and three below it";
    EXPECT_EQ(first_found.count(tree.root), 1u);
    ASSERT_TRUE(tree.burnASecond());
    const long long after = pass(second_found);
    EXPECT_EQ(second_found, first_found);
    // Comparing two passes cancels the CPU spent on forking, which is in both totals.
    EXPECT_GE(after - before, 1000000LL);
}

// ---- the starter table's usage passes

namespace {

// A step whose usage computations and accounting sends are counted; the
// real computation still runs.
class UsageStep : public StartdStep {
public:
    std::atomic<int> computations{0};
    std::atomic<int> sends{0};
    std::vector<int> events;
    bool flag_seen = false;
    // Counts the call before handing it on, so the tests see a call even when the real computation
    // then leaves the totals unchanged.
    void calc_job_usage(int event, const char* name, ProcessTableEntry* node) override {
        ++computations;
        events.push_back(event);
        StartdStep::calc_job_usage(event, name, node);
    }
    // Counts and stops here; no totals are really sent.
    void send_acct_totals() override { ++sends; }
};

struct HeldUsageStep {
    // The pid is that of the step's starter, 0 meaning that none runs. The version decides whether
    // the step's own bits or the daemon's apply.
    HeldUsageStep(const char* id, int pid, int version, int bits) {
        job = new Job;
        // This reference holds the job for the lifetime of the helper; the destructor gives it
        // back under the same label.
        job->get_ref("test");
        step = new UsageStep;
        // Static, so steps made by different tests also get distinct keys, from 9001 on.
        static int keys = 9000;
        step->id(string(id));
        step->jobKey(++keys);
        step->pid(pid);
        step->oldestQVVersion(version);
        step->setAcctingBits(bits);
        // The computations store their totals and events in this object, which the tests read
        // back.
        step->dispatchUsage(new DispatchUsage);
        job->addStep(step);
    }
    ~HeldUsageStep() { job->rel_ref("test"); }
    Job* job;
    UsageStep* step;
};

}  // namespace

TEST(UsagePass, OverTheTable) {
    Thread::init_origin_thread();
    Startd d{1};
    ProcFixture fx;
    ProcessTable& pt = d.Starters.getProcTab();
    // Empty: no walk.
    int reads = pt.readsDone();
    // With no step in the table the pass succeeds without reading /proc at all.
    EXPECT_EQ(d.Starters.calc_job_usage(0, nullptr), 0);
    EXPECT_EQ(pt.readsDone(), reads);

    Stat s1, s2, c1, other;
    s1.pid = 300;
    s1.utime = 2 * Tck;
    s2.pid = 400;
    s2.utime = 3 * Tck;
    c1.pid = 301;
    c1.ppid = 300;
    c1.utime = 5 * Tck;
    other.pid = 500;
    for (const Stat& s : {s1, s2, c1, other}) fx.proc(s);
    // The third step has no starter, so passes over the table must leave it out.
    HeldUsageStep a("u.1.0", 300, 238, 0), b("u.2.0", 400, 238, 0), idle("u.3.0", 0, 238, 0);
    for (HeldUsageStep* h : {&a, &b, &idle}) ASSERT_EQ(d.Starters.addEntry(h->step), 1);
    EXPECT_EQ(d.Starters.calc_job_usage(0, nullptr), 0);
    // One walk serves all the steps of a pass; it is not repeated per step.
    EXPECT_EQ(pt.readsDone(), reads + 1);
    EXPECT_EQ(a.step->computations.load(), 1);
    EXPECT_EQ(b.step->computations.load(), 1);
    EXPECT_EQ(idle.step->computations.load(), 0);
    for (HeldUsageStep* h : {&a, &b, &idle}) EXPECT_FALSE(h->step->isFlagSet(StartdStep::STEP_FLAG_USAGE_TAKEN));
    // The periodic pass leaves totals and no event.
    EXPECT_EQ(a.step->dispatchUsage()->starterRusage().usage().ru_utime.tv_sec, 2);
    EXPECT_EQ(a.step->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec, 5);
    // Process 400 has no children. Its three seconds are the starter's own and must not show up as
    // the step's.
    EXPECT_EQ(b.step->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec, 0);
    EXPECT_EQ(a.step->dispatchUsage()->eventCount(), 0);

    // An accounting event: every running step's usage under its name.
    d.Starters.job_usage(2, "capture_1");
    ASSERT_EQ(a.step->dispatchUsage()->eventCount(), 1);
    EXPECT_EQ(a.step->dispatchUsage()->event(0)->event(), 2);
    EXPECT_EQ(a.step->dispatchUsage()->event(0)->name(), "capture_1");
    EXPECT_EQ(a.step->dispatchUsage()->event(0)->stepRusage().usage().ru_utime.tv_sec, 5);
    EXPECT_EQ(b.step->dispatchUsage()->eventCount(), 1);

    // A killed step gets no more usage.
    a.step->addFlag(StartdStep::STEP_FLAG_KILLED);
    // Raises the child from 5 to 50 seconds, so a total that still says 5 proves that the new
    // reading was not taken.
    fx.proc(std::to_string(c1.pid), [&] {
        Stat more = c1;
        more.utime = 50 * Tck;
        return more.text();
    }());
    EXPECT_EQ(d.Starters.calc_job_usage(0, nullptr), 0);
    // The periodic pass, the event and this pass make three. A killed step is thus still visited;
    // it is within the computation that its usage is held back.
    EXPECT_EQ(a.step->computations.load(), 3);
    EXPECT_EQ(a.step->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec, 5);
    a.step->remFlag(StartdStep::STEP_FLAG_KILLED);

    // A walk that fails touches no step.
    Stat broken;
    broken.pid = 600;
    broken.fields = 20;
    // Twenty fields make the walk fail although this process belongs to no step.
    fx.proc(broken);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(d.Starters.calc_job_usage(0, nullptr), -1);
        EXPECT_TRUE(has(log.take(), "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n"));
        d.Starters.job_usage(2, "capture_2");
        EXPECT_TRUE(has(log.take(), "STARTD: Unable to obtain resource usage for starters children.\n"));
        // At version 238 the call for a single step walks only if the step has the detail bit.
        // Without it the call would return 0 and never meet the broken file.
        a.step->setAcctingBits(Step::ACCTING_DETAIL);
        EXPECT_EQ(d.Starters.calc_job_usage(a.step, 1, "preempt_start"), -1);
        EXPECT_TRUE(has(log.take(), "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n"));
    }
    EXPECT_EQ(a.step->computations.load(), 3);
    EXPECT_EQ(b.step->computations.load(), 3);
    EXPECT_EQ(a.step->dispatchUsage()->eventCount(), 1);
    for (HeldUsageStep* h : {&a, &b, &idle}) EXPECT_FALSE(h->step->isFlagSet(StartdStep::STEP_FLAG_USAGE_TAKEN));
    // The steps are destroyed before the daemon object, so they are taken out of its table first.
    for (HeldUsageStep* h : {&a, &b, &idle}) d.Starters.removeEntry(h->step);
}

TEST(UsagePass, VersionAndDetailRules) {
    // Below 220 the daemon's bits decide an event's detail and every step is
    // sent; from 220 the step's own bits decide all three.
    Thread::init_origin_thread();
    Startd d{1};
    ProcFixture fx;
    Stat starter;
    starter.pid = 700;
    starter.utime = Tck;
    fx.proc(starter);
    constexpr int D = Step::ACCTING_DETAIL;
    struct Case {
        // The bits of daemon and step are set separately, so a row shows which side was consulted:
        // {219, D, 0} takes the event's usage while {220, D, 0} does not.
        int version, startd_bits, step_bits;
        bool single_pass;  // calc_job_usage(s, ...) walks
        bool event_usage;  // recordAcctingEvent takes the usage
        bool sent;         // send_acct_totals sends
    } cases[] = {
        {219, 0, 0, true, false, true},
        {219, D, 0, true, true, true},
        {219, 0, D, true, false, true},
        {220, 0, 0, false, false, false},
        {220, D, 0, false, false, false},
        {220, 0, D, true, true, true},
        {238, 0, D | Step::ACCTING_ON, true, true, true},
        {238, 0, Step::ACCTING_ON, false, false, false},
    };
    ProcessTable& pt = d.Starters.getProcTab();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " daemon " + std::to_string(c.startd_bits) + " step " +
                     std::to_string(c.step_bits));
        d.accting_bits = c.startd_bits;
        HeldUsageStep h("v.1.0", 700, c.version, c.step_bits);
        ASSERT_EQ(h.step->getOldestQVVersion(), c.version);
        int reads = pt.readsDone();
        EXPECT_EQ(d.Starters.calc_job_usage(h.step, 1, "checkpoint_start"), 0);
        // Version 219 walks even when neither side has the detail bit; from 220 the step needs it.
        EXPECT_EQ(pt.readsDone() - reads, c.single_pass ? 1 : 0);
        EXPECT_EQ(h.step->computations.load(), c.single_pass ? 1 : 0);
        DispatchUsage* du = h.step->dispatchUsage();
        // The single pass may have left an event. Clearing makes event 0 below the one that
        // recordAcctingEvent adds.
        du->clearEvents();
        reads = pt.readsDone();
        d.Starters.recordAcctingEvent(h.step, "preempt_start");
        EXPECT_EQ(pt.readsDone() - reads, c.event_usage ? 1 : 0);
        // The event is recorded in every case. The rules decide only whether it carries usage: the
        // starter's one second, or zero.
        ASSERT_EQ(du->eventCount(), 1);
        EXPECT_EQ(du->event(0)->event(), 1);
        EXPECT_EQ(du->event(0)->name(), "preempt_start");
        EXPECT_EQ(du->event(0)->starterRusage().usage().ru_utime.tv_sec, c.event_usage ? 1 : 0);
        // Added only now because the two calls above are given the step directly, while sending
        // goes through the table.
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        d.Starters.send_acct_totals();
        EXPECT_EQ(h.step->sends.load(), c.sent ? 1 : 0);
        // Without a starter nothing is sent.
        h.step->pid(0);
        d.Starters.send_acct_totals();
        // The count is unchanged from the first send, even for the cases in which the bits allow
        // it.
        EXPECT_EQ(h.step->sends.load(), c.sent ? 1 : 0);
        d.Starters.removeEntry(h.step);
    }
    d.accting_bits = 0;
}

namespace {

// 61 as the master writes it (args: the control parameters' arguments; null:
// a value that is no parameters), run through the command; the log.
std::string runAcctEvent(const std::vector<const char*>* args) {
    // The encoding stream leaves its buffer here, the decoding stream reads it, and it is freed
    // once both are gone.
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        if (args != nullptr) {
            CtlParms p;
            p.type = CtlParms::CAPTURE;
            for (const char* a : *args) p.arguments.insert(string(a));
            // route is given the parameters as an Element, so the pointer has to be of the base
            // type.
            Element* e = &p;
            out.route(e);
        } else {
            // A bare number where an element is expected makes the receiving side fail to read its
            // parameters.
            int junk = 12345;
            out.route(junk);
        }
        // Finishes the record, so the buffer is complete before it is decoded.
        out.endofrecord(TRUE);
    }
    // Begins after the encoding, so the returned text holds the command's lines alone.
    LogCapture log(D_ALWAYS);
    {
        QvStream in(&d, XDR_DECODE);
        AcctEventCommand c(in, nullptr);
        c.do_command();
    }
    std::free(d.dptr);
    return log.take();
}

}  // namespace

TEST(UsagePass, AccountingEventsFromTheMaster) {
    Thread::init_origin_thread();
    Startd d{1};
    ProcFixture fx;
    Stat starter, child;
    starter.pid = 800;
    starter.utime = Tck;
    child.pid = 801;
    child.ppid = 800;
    child.utime = 4 * Tck;
    fx.proc(starter);
    fx.proc(child);
    HeldUsageStep a("e.1.0", 800, 238, 0), idle("e.2.0", 0, 238, 0);
    ASSERT_EQ(d.Starters.addEntry(a.step), 1);
    ASSERT_EQ(d.Starters.addEntry(idle.step), 1);
    // Only the first argument becomes the event's name; "extra" must neither replace it nor add a
    // second event.
    const std::vector<const char*> two{"ckpt_capture", "extra"}, none{};
    // A command that succeeds logs nothing.
    EXPECT_EQ(runAcctEvent(&two), "");
    DispatchUsage* du = a.step->dispatchUsage();
    ASSERT_EQ(du->eventCount(), 1);
    EXPECT_EQ(du->event(0)->event(), 2);
    EXPECT_EQ(du->event(0)->name(), "ckpt_capture");
    EXPECT_EQ(du->event(0)->starterRusage().usage().ru_utime.tv_sec, 1);
    EXPECT_EQ(du->event(0)->stepRusage().usage().ru_utime.tv_sec, 4);
    EXPECT_EQ(idle.step->dispatchUsage()->eventCount(), 0);
    EXPECT_TRUE(has(runAcctEvent(&none), "Startd: No event specified, command not executed.\n"));
    EXPECT_TRUE(has(runAcctEvent(nullptr), "Startd: Cannot receive event parameters, command not executed.\n"));
    // Neither refused command recorded anything: the count is still that of the first run.
    EXPECT_EQ(du->eventCount(), 1);
    // The startd's filter refuses it while the daemon shuts down.
    datum empty{};
    QvStream in(&empty, XDR_DECODE);
    AcctEventCommand c(in, nullptr);
    // 0 lets the command run and any other value refuses it. The filter goes by the daemon's
    // state, so an empty stream is enough here.
    EXPECT_EQ(c.commandFilter(), 0);
    d.shutting_down = true;
    EXPECT_NE(c.commandFilter(), 0);
    d.shutting_down = false;
    d.Starters.removeEntry(a.step);
    d.Starters.removeEntry(idle.step);
}

TEST(ProcessTable, TheFactorAndTheAccountingBitsComeFromTheConfiguration) {
    // The rows also cover absent keywords: no machine_speed gives the factor 1.0, and no ACCT
    // gives no bits.
    struct Case {
        const char* speed;  // null: none in the stanza
        const char* acct;
        float factor;
        int bits;
    } cases[] = {
        {"2.5", "A_ON A_DETAIL", 2.5f, Step::ACCTING_ON | Step::ACCTING_DETAIL},
        {nullptr, "A_RES", 1.0f, Step::ACCTING_RES},
        {"0.5", nullptr, 0.5f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed != nullptr ? c.speed : "no speed");
        ConfigFiles files;
        // The stanza's name has to match the local host name set below, since the speed belongs to
        // one machine.
        std::string admin = "node44: type = machine\n";
        if (c.speed != nullptr) admin += std::string("  machine_speed = ") + c.speed + "\n";
        files.admin(admin);
        std::string config = "ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\n";
        if (c.acct != nullptr) config += std::string("ACCT = ") + c.acct + "\n";
        files.config(config);
        // Both the name and the reader must be in place before cfg.read.
        HostResolver::setLocalName("node44");
        QvConfigReader::install();
        {
            // What the startd's parameters take (init_params).
            QvConfig cfg{"ProcessTableFactor"};
            ASSERT_EQ(cfg.read(), 1);
            EXPECT_FLOAT_EQ(QvNetProcess::getMachineFactor(), c.factor);
            EXPECT_EQ(Startd::acctingBitsFromConfig(), c.bits);
        }
        // Reader and host name are global, so they are put back for the next case and for later
        // tests.
        QvConfigReader::reset();
        HostResolver::setLocalName(nullptr);
    }
}

TEST(UsagePass, RealStartersInTheRealProc) {
    // Two live processes play the starters of two running steps.
    Thread::init_origin_thread();
    SysRoot::set(nullptr);
    Startd d{1};
    int end[2];
    ASSERT_EQ(pipe(end), 0);
    pid_t kids[2];
    for (pid_t& k : kids) {
        k = fork();
        if (k == 0) {
            // A child that kept this write end would hold its own read open, and would never end
            // when the test closes its side.
            close(end[1]);
            char b;
            while (read(end[0], &b, 1) > 0) {
            }
            _exit(0);
        }
        ASSERT_GT(k, 0);
    }
    close(end[0]);
    {
        // The last pid is above the highest that Linux hands out, so no process can have it.
        HeldUsageStep a("r.1.0", kids[0], 238, 0), b("r.2.0", kids[1], 238, 0), gone("r.3.0", 999999999, 238, 0);
        for (HeldUsageStep* h : {&a, &b, &gone}) ASSERT_EQ(d.Starters.addEntry(h->step), 1);
        // A starter missing from /proc does not fail the pass; the other two steps still get their
        // usage.
        EXPECT_EQ(d.Starters.calc_job_usage(0, nullptr), 0);
        EXPECT_EQ(a.step->computations.load(), 1);
        EXPECT_EQ(b.step->computations.load(), 1);
        // A starter that is not among the processes gets nothing.
        EXPECT_EQ(gone.step->computations.load(), 0);
        for (HeldUsageStep* h : {&a, &b, &gone}) {
            EXPECT_FALSE(h->step->isFlagSet(StartdStep::STEP_FLAG_USAGE_TAKEN));
            d.Starters.removeEntry(h->step);
        }
    }
    // End of file on the pipe lets both children exit, so this has to come before waitpid.
    close(end[1]);
    for (pid_t k : kids) EXPECT_EQ(waitpid(k, nullptr, 0), k);
}
