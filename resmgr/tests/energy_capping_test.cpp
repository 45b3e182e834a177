// Energy capping in process on a set clock (TZ=UTC): the 64-byte record of
// the capping queue and its file, the restore with the week's expiry, the
// monitor's cycles with the estimates, threshold, mails and weekly reset,
// and the writer thread with the queue's shared lifetime.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbm/Dbm4.h"
#include "fwork/UserCommand.h"
#include "resmgr/EnergyCappingQueue.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "thread/LockTrace.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"

namespace {

// Drives the capping code through CapResMgr, a daemon whose mails and writer starts are recorded,
// with the time taken from g_now. Reports and the monitor's estimates add joules to records
// guarded by capping_lock; each capping_monitor call is one cycle, whose length is how far the
// test has moved g_now, and it hands the changed names to a writer that stores them in the queue
// file. Small dbm helpers read and write that file apart from the queue, so the tests close the
// queue before they look. HeldQueue and Reporter stop a thread inside file access to show which
// locks it holds.
constexpr uint64_t kMask = D_ALWAYS | D_FULLDEBUG;

// 2026-06-13 is a Saturday.
constexpr time_t kSat2359 = 1781395140;  // Sat 13 Jun 2026 23:59:00 UTC
constexpr time_t kSun0000 = 1781395200;  // Sun 14 Jun 00:00:00
constexpr time_t kMon0000 = 1781481600;  // Mon 15 Jun 00:00:00
constexpr time_t kTue1000 = 1781604000;  // Tue 16 Jun 10:00:00
constexpr time_t kSunBefore = 1780790400;  // Sun 7 Jun 00:00:00

// Atomic because writer threads may read the clock while a test moves it. It is not reset between
// tests, so a test that depends on the time sets it first.
std::atomic<time_t> g_now{kTue1000};
time_t setNow() { return g_now.load(); }

// Holds the process in UTC on the test's clock for one scope and then restores what it found. It
// comes first in a test, so that later objects are built under the set zone and clock and are
// destroyed before these change back.
class UtcClock {
public:
    UtcClock() {
        const char* tz = std::getenv("TZ");
        // getenv's pointer may become invalid once setenv changes the variable, so the value is
        // copied first.
        if (tz != nullptr) saved = tz;
        // Keeps an unset TZ apart from an empty one: the first has to be removed again at the end,
        // the second set to the empty text.
        had = tz != nullptr;
        zone("UTC");
        PowerClock::set(setNow, nullptr);
    }
    ~UtcClock() {
        PowerClock::set(nullptr, nullptr);
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        // A changed TZ is applied to local time only when tzset reads it.
        tzset();
    }
    // Static, so a test can change zones while its UtcClock lives; the destructor still restores
    // the first value.
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::string saved;
    bool had = false;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/capping-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw for file system errors, which matters in a
        // destructor.
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

std::vector<std::string> g_admins;
// administratorsSource is a plain function pointer and cannot carry state, so the list is handed
// over through the global g_admins.
std::vector<string> admins() {
    std::vector<string> out;
    for (const auto& a : g_admins) out.emplace_back(a.c_str());
    return out;
}

struct Mail {
    std::string subject;
    std::string text;
    std::string recipients;
};

// The daemon with its mail and thread start recorded.
class CapResMgr : public ResMgrDaemon {
public:
    // Replaces a process-wide hook and remembers the old one. Objects whose lifetimes overlap have
    // to end in reverse order, or the hook is left on the wrong function.
    CapResMgr() {
        saved_admins = UserCommand::administratorsSource;
        UserCommand::administratorsSource = admins;
    }
    ~CapResMgr() override {
        // Before the hook is restored and while the overrides still exist, so no timer runs on a
        // half-destroyed daemon.
        stopTimers();
        UserCommand::administratorsSource = saved_admins;
    }
    // Records the mail together with the administrators as they are at that moment, each followed
    // by a space: alice and bob give "alice bob ".
    void sendMail(const string& sub, const string& content) override {
        string r;
        for (const string& a : UserCommand::administratorsSource()) {
            r += a;
            r += " ";
        }
        mails.push_back({sub.data(), content.data(), r.data()});
    }
    // Takes over the list of names: it goes on to the real start or is deleted here. Without
    // real_threads nothing is written, but the hand-off is still recorded and reported as a
    // success.
    bool startCappingThread(Vector<string>* names) override {
        ++starts;
        std::vector<std::string> got;
        // The names are copied before the real start, since afterwards the list is no longer ours
        // to read.
        for (int i = 0; i < names->size(); ++i) got.emplace_back((*names)[i].data());
        handed.push_back(got);
        if (real_threads) return ResMgrDaemon::startCappingThread(names);
        delete names;
        return true;
    }
    // The threshold is in kWh and the two powers are in watts; s3_watts applies to each suspended
    // node, non_comp_watts to the non-compute nodes as a whole.
    void capping(double threshold, const std::string& log, double s3_watts = 0.0, double non_comp_watts = 0.0) {
        _settings.energy_capping = threshold;
        _settings.energy_capping_file = log.c_str();
        _settings.s3_node_power = s3_watts;
        _settings.non_compute_power = non_comp_watts;
    }
    // A header and a non-compute record, as the set-up makes them.
    void freshHeader() {
        WRITE_LOCK(capping_lock, "test");
        // Points into the header's own record in the node table, so it owns nothing and is valid
        // only as long as that record stays there.
        queue_header = &updateNodeEnergy("_queue_header", 0.0, 0.0, 0)->_energy;
        updateNodeEnergy("_non_comp_nodes", 0.0, 0.0, 0);
        // Starts the list empty, so a cycle hands on just the names that came in after this
        // set-up.
        updated_nodes.clear();
        RELEASE_LOCK(capping_lock, "test");
    }
    // Returns a copy taken under the read lock, so the caller can compare fields while other
    // threads work. An unknown name gives a default record.
    host_energy values(const char* name) {
        host_energy e;
        READ_LOCK(capping_lock, "test");
        // The second argument is true here, with capping_lock already held, and false in calls
        // such as has() that hold no lock.
        if (NodeEnergyData* n = getNodeEnergy(name, true)) e = n->_energy;
        RELEASE_LOCK(capping_lock, "test");
        return e;
    }
    bool has(const char* name) { return getNodeEnergy(name, false) != nullptr; }
    // Reads the list without a lock, so it is for moments when no other thread changes it.
    std::vector<std::string> s3list() {
        std::vector<std::string> out;
        for (int i = 0; i < S3nodelist.size(); ++i) out.emplace_back(S3nodelist[i].data());
        return out;
    }

    std::vector<Mail> mails;
    // Counts hand-offs to the writer, including those where no thread is started.
    int starts = 0;
    std::vector<std::vector<std::string>> handed;
    // False records the list and stops there; true also runs the real writer, and the test then
    // has to wait for it before it checks the file.
    bool real_threads = false;
    std::vector<string> (*saved_admins)() = nullptr;
};

// Derives all energies from one number with different factors, so a mix-up of fields shows:
// record(4.0) has 4 AC, 2 DC, 40 AC accumulated and 20 DC accumulated.
host_energy record(double ac, int64_t last, int flag = 0) {
    host_energy e;
    e.ac_eng = ac;
    e.dc_eng = ac / 2;
    e.ac_eng_accu = ac * 10;
    e.dc_eng_accu = ac * 5;
    e.m_flag = flag;
    e.first_update_time = kSunBefore;
    e.last_update_time = last;
    return e;
}

// Raw entries in a queue file, written before the daemon opens it.
void writeRaw(const std::string& path, const std::string& key, const void* value, int size) {
    // Goes straight to the dbm file without the queue's own checks, so values of a wrong size and
    // overlong keys can be placed there.
    QvDbm* db = dbm_open4(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(db, nullptr);
    datum k;
    k.dptr = const_cast<char*>(key.data());
    // The key's length leaves out the NUL, matching the form in which the queue stores names.
    k.dsize = static_cast<int>(key.size());
    datum v;
    v.dptr = static_cast<char*>(const_cast<void*>(value));
    v.dsize = size;
    ASSERT_EQ(dbm_store4(db, k, v, 1), 0);
    dbm_close4(db);
}

// The stored value of a key (empty when there is none).
std::string readRaw(const std::string& path, const std::string& key) {
    // Opens the file anew, so it shows what was stored and not what the daemon holds in memory.
    QvDbm* db = dbm_open4(path.c_str(), O_RDONLY, 0600);
    if (db == nullptr) return "";
    datum k;
    k.dptr = const_cast<char*>(key.data());
    k.dsize = static_cast<int>(key.size());
    datum v = dbm_fetch4(db, k);
    // The bytes are copied with their length before the close; a record contains zero bytes and
    // would be cut short as a C string.
    std::string out = v.dptr != nullptr ? std::string(v.dptr, v.dsize) : "";
    dbm_close4(db);
    return out;
}

// Sorted, because a dbm file returns its keys in no useful order. A file that cannot be opened
// gives an empty list as well.
std::vector<std::string> keysOf(const std::string& path) {
    std::vector<std::string> out;
    QvDbm* db = dbm_open4(path.c_str(), O_RDONLY, 0600);
    if (db == nullptr) return out;
    for (datum k = dbm_firstkey4(db); k.dptr != nullptr; k = dbm_nextkey4(db)) out.emplace_back(k.dptr, k.dsize);
    dbm_close4(db);
    std::sort(out.begin(), out.end());
    return out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A missing file gives an empty string, so callers that need the content check its size or compare
// the full text.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A queue whose first store or read of the file, once armed, waits for the
// test to let it go.
class HeldQueue : public EnergyCappingQueue {
public:
    using EnergyCappingQueue::EnergyCappingQueue;
    using EnergyCappingQueue::store;
    // The wait comes before the real store, so the thread stops with whatever locks its caller has
    // taken. A report that finishes meanwhile proves that capping_lock is not among them.
    int store(const string& name, host_energy value) override {
        hold();
        return EnergyCappingQueue::store(name, value);
    }
    // The same stop for the restore, before anything has been read from the file.
    int scan(const std::function<int(datum&, datum&, time_t)>& func) override {
        hold();
        return EnergyCappingQueue::scan(func);
    }
    // Has to come before the call that is to be held; a call that has already passed hold() is not
    // stopped.
    void arm() {
        std::lock_guard<std::mutex> g(m_);
        armed_ = true;
    }
    // Until the held call has begun; false when the bound passed.
    bool waitHeld() {
        // The bound turns a call that never comes into a failed test instead of a hang.
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(120), [this] { return held_; });
    }
    // Lets the held call go on and disarms the queue, so later calls pass too. It has to come
    // before joining the held thread, which otherwise never ends.
    void release() {
        std::lock_guard<std::mutex> g(m_);
        armed_ = false;
        cv_.notify_all();
    }

private:
    void hold() {
        std::unique_lock<std::mutex> lk(m_);
        // One call is held per object, as held_ is never cleared. If the store of s1 waits here,
        // the header's store that follows goes straight through.
        if (!armed_ || held_) return;
        held_ = true;
        cv_.notify_all();
        // The wait gives up m_ while it sleeps; otherwise waitHeld() and release() could not get
        // in.
        cv_.wait(lk, [this] { return !armed_; });
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool held_ = false;
};

// Runs a node's capping lines of a report on a thread of its own; whether
// they were done within the bound (a report held up by capping_lock is not).
class Reporter {
public:
    Reporter(const char* node, double ac) : th_([this, node, ac] {
        // get_machine hands out a counted reference, which the thread gives back before it reports
        // that it is done.
        auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(node));
        m->set_ac_energy(ac);
        m->set_dc_energy(ac / 2);
        m->applyCappingReadings(PowerWorking);
        m->rel_ref(nullptr);
        std::lock_guard<std::mutex> g(m_);
        done_ = true;
        cv_.notify_all();
    }) {}
    ~Reporter() {
        // Destroying a std::thread that is still joinable ends the process, so a test that returns
        // early is covered here.
        if (th_.joinable()) th_.join();
    }
    // Returns false when the bound passes and leaves the thread running; the caller still has to
    // remove the obstacle and join.
    bool waitDone() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(120), [this] { return done_; });
    }
    void join() { th_.join(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last: members are initialised in this order, and the thread uses the mutex, the
    // condition and the flag as soon as it starts.
    std::thread th_;
};

TEST(CappingQueue, ARecordIsSixtyFourBytesAtItsOffsetsAsTheGoldenFileHoldsIt) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    {
        // The inner block destroys the queue before the helpers below open the same file.
        EnergyCappingQueue q(path.c_str(), 2, 0600);
        ASSERT_TRUE(q.isOpen());
        NodeEnergyData n(string("node-a"));
        n._energy.ac_eng = 1.5;
        n._energy.dc_eng = 2.25;
        n._energy.ac_eng_accu = 1000.125;
        n._energy.dc_eng_accu = -3.5;
        n._energy.m_flag = 1;
        n._energy.reserved = 77;  // never written as it stands
        n._energy.first_update_time = kSat2359;
        n._energy.last_update_time = kSun0000;
        n._energy.reset_time = kSunBefore;
        // Direct stores in these tests are made with the queue locked, which is the caller's task.
        q.lock();
        EXPECT_EQ(q.store(&n), 0);
        q.unlock();
        // 3 marks a record as stored; one restored from the file or just reset carries 1.
        EXPECT_EQ(n.update_flag, 3);
    }
    const std::string golden = fileText(QV_RESMGR_TESTDATA "/host_energy_record.bin");
    // A golden file that cannot be read comes back empty and stops the test here, before it is
    // compared with anything.
    ASSERT_EQ(golden.size(), 64u);
    const std::string stored = readRaw(path, "node-a");
    EXPECT_EQ(stored.size(), 64u);
    // Compares all bytes at once, which fixes the order, offsets and byte order of the fields and
    // the content of the reserved one.
    EXPECT_EQ(stored, golden);
    EXPECT_EQ(keysOf(path), std::vector<std::string>{"node-a"}) << "the key is the name without a NUL";
    for (const char* ext : {".dir", ".pag"}) {
        struct stat st;
        ASSERT_EQ(stat((path + ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
    }
}

TEST(CappingQueue, StoringANodeTwiceKeepsOneEntryWithTheLaterValues) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    {
        EnergyCappingQueue q(path.c_str(), 2, 0600);
        NodeEnergyData n(string("n1"));
        n._energy.ac_eng = 1.0;
        q.lock();
        q.store(&n);
        // The same object with a new value; the second store has to replace the entry and not add
        // another under the same key.
        n._energy.ac_eng = 9.0;
        q.store(&n);
        q.unlock();
    }
    EXPECT_EQ(keysOf(path), std::vector<std::string>{"n1"});
    host_energy e;
    const std::string v = readRaw(path, "n1");
    // The size is checked first, since memcpy would otherwise read past a shorter value.
    ASSERT_EQ(v.size(), sizeof e);
    std::memcpy(&e, v.data(), sizeof e);
    EXPECT_EQ(e.ac_eng, 9.0);
}

TEST(CappingQueue, AFileThatCannotBeOpenedIsWrittenOnceItCanBe) {
    UtcClock clock;
    TempDir dir;
    // The directory does not exist yet, which gives errno 2 on opening. Creating it later is all
    // that is needed for the open to succeed.
    const std::string sub = dir.root + "/later";
    const std::string path = sub + "/QvEngQueue";
    LogCapture cap(kMask);
    EnergyCappingQueue q(path.c_str(), 2, 0600);
    EXPECT_FALSE(q.isOpen());
    const std::string log = cap.take();
    EXPECT_NE(log.find("ERROR: Can't open the energy capping database " + path + ", errno = 2, "), std::string::npos)
        << log;
    // A restore without an open file is no error; it returns 0 with nothing read.
    EXPECT_EQ(q.readEnergyQueue(), 0);

    NodeEnergyData n(string("n1"));
    q.lock();
    // The store reports 0 although the file is still out of reach, so the return value does not
    // prove that something was written.
    EXPECT_EQ(q.store(&n), 0);
    std::filesystem::create_directories(sub);
    // The next store tries to open again and succeeds, with no call from outside to reopen.
    EXPECT_EQ(q.store(&n), 0);
    q.unlock();
    EXPECT_TRUE(q.isOpen());
    q.closeDatabase();
    EXPECT_EQ(keysOf(path), std::vector<std::string>{"n1"});
}

TEST(CappingQueue, TheWeekStartsOnSundayAtMidnightLocalTime) {
    UtcClock clock;
    // Midnight on Sunday already belongs to the new week, one minute earlier to the old one. POSIX
    // zone names count westward: JST-9 is nine hours ahead of UTC, so its Sunday begins nine hours
    // earlier, and EST5 begins five hours later. Sunday 02:00 UTC is Saturday 21:00 in EST5, hence
    // the week before.
    const struct {
        const char* tz;
        const char* what;
        time_t t;
        time_t start;
    } rows[] = {
        {"UTC", "Tuesday", kTue1000, kSun0000},
        {"UTC", "Monday midnight", kMon0000, kSun0000},
        {"UTC", "Sunday midnight", kSun0000, kSun0000},
        {"UTC", "Saturday 23:59", kSat2359, kSunBefore},
        {"UTC", "Sunday noon", kSun0000 + 12 * 3600, kSun0000},
        // East and west of UTC: the local Sunday's midnight.
        {"JST-9", "Tuesday east", kTue1000, kSun0000 - 9 * 3600},
        {"EST5", "Tuesday west", kTue1000, kSun0000 + 5 * 3600},
        {"EST5", "Sunday 02:00 UTC is Saturday west", kSun0000 + 2 * 3600, kSunBefore + 5 * 3600},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.tz) + " " + r.what);
        UtcClock::zone(r.tz);
        EXPECT_EQ(ResMgrDaemon::getStartTimeOfWeek(r.t), r.start);
    }
}

TEST(CappingQueue, TheRestoreKeepsThisWeeksRecordsAndDropsTheOthersFromTheFile) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    struct Row {
        const char* name;
        host_energy value;
        bool kept;
    };
    // A record survives if its last update lies after the start of the week: kSun0000 itself is
    // dropped and one second later is kept. The energies are powers of two apart from the header,
    // so the sum shows which records were counted.
    const Row rows[] = {
        {"sat-before", record(1.0, kSat2359), false},
        {"at-week-start", record(2.0, kSun0000), false},
        {"sunday", record(4.0, kSun0000 + 1), true},  // the Sunday of this week counts
        {"suspended", record(8.0, kMon0000, 1), true},
        {"_non_comp_nodes", record(16.0, kMon0000 + 5), true},
        {"_queue_header", record(1000.0, kMon0000 + 6), true},
        {"nc-old", record(32.0, kSunBefore), false},
    };
    for (const Row& r : rows) writeRaw(path, r.name, &r.value, sizeof r.value);

    g_now = kTue1000;
    CapResMgr d;
    LogCapture cap(kMask);
    // The queue is attached to the daemon before the read, because the restored records go into
    // the daemon's tables.
    d.capping_queue = std::make_shared<EnergyCappingQueue>(path.c_str(), 2, 0600);
    EXPECT_EQ(d.capping_queue->readEnergyQueue(), 0);
    const std::string log = cap.take();

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(d.has(r.name), r.kept);
        if (r.kept) {
            host_energy e = d.values(r.name);
            EXPECT_EQ(e.ac_eng, r.value.ac_eng);
            EXPECT_EQ(e.ac_eng_accu, r.value.ac_eng_accu);
            EXPECT_EQ(e.last_update_time, r.value.last_update_time);
            EXPECT_EQ(d.getNodeEnergy(r.name, false)->update_flag, 1);
        } else if (std::string(r.name) != "_queue_header") {
            char line[160];
            // The tail of the drop message, with the record's last update and name; the text
            // before it is checked separately.
            std::snprintf(line, sizeof line, ", %d, %s)\n", static_cast<int>(r.value.last_update_time), r.name);
            EXPECT_NE(log.find(std::string("INFO: drop the expired data(")), std::string::npos);
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
    }
    ASSERT_NE(d.queue_header, nullptr);
    EXPECT_EQ(d.queue_header->ac_eng, 1000.0);
    // The stored m_flag of 1 is enough to put a node back on the suspended list after a restart.
    EXPECT_EQ(d.s3list(), std::vector<std::string>{"suspended"});
    EXPECT_EQ(d.updated_aceng, 4.0 + 8.0 + 16.0) << "nodes and _non_comp_nodes, not the header";
    // The names to delete were gathered here during the read and are gone once their entries have
    // been removed from the file.
    EXPECT_EQ(d.expiredlist.size(), 0);
    EXPECT_NE(log.find("set pointer header to "), std::string::npos);
    EXPECT_NE(log.find("CAP: Dump the node energy data for node:(sunday,"), std::string::npos);
    // 1000 J divided by 3600000 J per kWh is 0.000278.
    EXPECT_NE(log.find("[HD]      AC: 1000.000000, 0.000278 kWh\n"), std::string::npos) << log;
    // Detaches and closes the queue, so that the file can be opened again below.
    d.cleanUpCappingData();
    EXPECT_EQ(keysOf(path), (std::vector<std::string>{"_non_comp_nodes", "_queue_header", "sunday", "suspended"}));
}

TEST(CappingQueue, AReportDuringTheRestoresReadOfTheFileIsNotHeldUp) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    const host_energy kept = record(4.0, kMon0000);
    const host_energy old = record(2.0, kSunBefore);
    const host_energy header = record(1000.0, kMon0000 + 6);
    writeRaw(path, "restored", &kept, sizeof kept);
    writeRaw(path, "expired", &old, sizeof old);
    writeRaw(path, "_queue_header", &header, sizeof header);
    g_now = kTue1000;
    CapResMgr d;
    auto q = std::make_shared<HeldQueue>(path.c_str(), 2, 0600);
    d.capping_queue = q;
    // Armed before the thread starts, so its scan cannot slip past.
    q->arm();
    std::thread restore([&] { q->readEnergyQueue(); });
    ASSERT_TRUE(q->waitHeld());
    Reporter report("cap-restore-report", 30.0);
    // Taken while the scan is still held. After release() the report would finish in any case and
    // prove nothing.
    const bool handled = report.waitDone();
    q->release();
    restore.join();
    report.join();
    // Checked after both joins, so a failure is reported with no thread left behind.
    EXPECT_TRUE(handled) << "the report waited for the restore's read of the file";
    EXPECT_EQ(d.values("cap-restore-report").ac_eng, 30.0);
    // The restore itself is as before: this week's records, the expired
    // one gone from the table and the file.
    EXPECT_EQ(d.values("restored").ac_eng, 4.0);
    EXPECT_FALSE(d.has("expired"));
    ASSERT_NE(d.queue_header, nullptr);
    EXPECT_EQ(d.queue_header->ac_eng, 1000.0);
    // The restore adds to the sum and does not replace it: the report's 30 arrived first and
    // stays. The header's 1000 is not part of it.
    EXPECT_EQ(d.updated_aceng, 30.0 + 4.0);
    d.cleanUpCappingData();
    // The reporting node is in memory but not in the file, as no writer has run.
    EXPECT_EQ(keysOf(path), (std::vector<std::string>{"_queue_header", "restored"}));
}

TEST(CappingQueue, AnExpiredHeaderIsDroppedAndNoneIsRestored) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    const host_energy header = record(50.0, kSat2359);
    writeRaw(path, "_queue_header", &header, sizeof header);
    // Only two minutes after the header's last update, but in a new week: the calendar decides,
    // not the age.
    g_now = kSun0000 + 60;
    CapResMgr d;
    LogCapture cap(kMask);
    d.capping_queue = std::make_shared<EnergyCappingQueue>(path.c_str(), 2, 0600);
    d.capping_queue->readEnergyQueue();
    const std::string log = cap.take();
    char line[120];
    std::snprintf(line, sizeof line, ", %d)\n", static_cast<int>(kSat2359));
    EXPECT_NE(log.find("INFO: drop the expired header("), std::string::npos) << log;
    EXPECT_NE(log.find(line), std::string::npos);
    // With the header dropped the pointer has to be null, not left on a record that is no longer
    // in the table.
    EXPECT_EQ(d.queue_header, nullptr);
    EXPECT_FALSE(d.has("_queue_header"));
    EXPECT_EQ(d.updated_aceng, 0.0);
    d.cleanUpCappingData();
    EXPECT_TRUE(keysOf(path).empty());
}

TEST(CappingQueue, ValuesThatAreNoRecordAreSkippedWithAWarning) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    const host_energy good = record(3.0, kMon0000);
    // The array is 10 bytes long whatever the text; a value is judged by its size, and anything
    // but 64 bytes is no record.
    const char shorter[10] = "short";
    std::string longer(100, 'x');
    writeRaw(path, "good", &good, sizeof good);
    writeRaw(path, "short-value", shorter, sizeof shorter);
    writeRaw(path, "long-value", longer.data(), static_cast<int>(longer.size()));
    // A valid record under a key of 300 characters. It is skipped as well, and the warning shows
    // the first 255 characters of the key.
    writeRaw(path, std::string(300, 'k'), &good, sizeof good);
    g_now = kTue1000;
    CapResMgr d;
    LogCapture cap(kMask);
    d.capping_queue = std::make_shared<EnergyCappingQueue>(path.c_str(), 2, 0600);
    d.capping_queue->readEnergyQueue();
    const std::string log = cap.take();
    EXPECT_NE(log.find("scan: WARN: no energy data for node short-value\n"), std::string::npos) << log;
    EXPECT_NE(log.find("scan: WARN: no energy data for node long-value\n"), std::string::npos);
    EXPECT_NE(log.find("scan: WARN: no energy data for node " + std::string(255, 'k') + "\n"), std::string::npos);
    EXPECT_TRUE(d.has("good"));
    EXPECT_FALSE(d.has("short-value"));
    EXPECT_FALSE(d.has("long-value"));
    // Just the good record counts; the skipped ones add no energy.
    EXPECT_EQ(d.updated_aceng, 3.0);
}

TEST(CappingQueue, TheRecordDumpsPrintTheirLines) {
    UtcClock clock;
    // Set before the record is built, because its constructor takes the first update time from the
    // clock; the dump below expects that value.
    g_now = kSun0000;
    NodeEnergyData n(string("dumped"));
    // 7200000 J at 3600000 J per kWh prints as 2 kWh.
    n._energy.ac_eng = 7200000.0;
    n._energy.dc_eng = 3.0;
    n._energy.ac_eng_accu = 3600000.0;
    n._energy.dc_eng_accu = 4.0;
    n._energy.last_update_time = 20;
    n._energy.reset_time = 30;
    n.s3_st_time = 5;
    n.update_flag = 2;
    LogCapture cap(kMask);
    n.printNodeData();
    CapResMgr d;
    d.displayHeader(&n._energy);
    const std::string log = cap.take();
    char first[80];
    std::snprintf(first, sizeof first, "CAP: First: %d Last: 20 Reset: 30\n", static_cast<int>(kSun0000));
    for (const std::string& line :
         {std::string("CAP: Dump the node energy data for node:(dumped,"), std::string("CAP: Time to S3: 5 update Flag: 2 m_flag: 0\n"),
          std::string("CAP: AC: 7200000.000000, 2.000000 kWh DC: 3.000000\n"),
          std::string("CAP: AC ACCU: 3600000.000000, 1.000000 kWh DC ACCU: 4.000000\n"), std::string(first),
          std::string("CAP: End Dump("), std::string("[HD]    flag: 0, "),
          std::string("[HD]   start: ") + std::to_string(kSun0000) + ", Sun Jun 14 00:00:00 2026\n",
          std::string("[HD]   reset: 30, Thu Jan  1 00:00:30 1970\n"), std::string("[HD]  update: 20, "),
          std::string("[HD]      AC: 7200000.000000, 2.000000 kWh\n"), std::string("[HD]      DC: 3.000000, "),
          std::string("[HD] AC ACCU: 3600000.000000, 1.000000 kWh\n"), std::string("[HD] DC ACCU: 4.000000, ")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The monitor.

TEST(CappingMonitor, TheFirstCycleCountsSixtySecondsAndABackwardClockNone) {
    UtcClock clock;
    CapResMgr d;
    // 10 W for each suspended node and 5 W for the non-compute nodes, so that 60 seconds add 600 J
    // and 300 J.
    d.capping(1000.0, "/dev/null", 10.0, 5.0);
    d.freshHeader();
    d.S3nodelist.insert(string("s1"));
    d.S3nodelist.insert(string("s2"));
    // The first cycle counts 60 seconds whatever the time since the start. Later ones count the
    // difference: 30 s give 300 J. A step back adds nothing but becomes the new base, so 10 s
    // after it give 100 J.
    const struct {
        const char* what;
        time_t now;
        double per_node;  // joules added to each suspended node
    } cycles[] = {
        {"first, long after start", kMon0000 + 7200, 600.0},
        {"30 s later", kMon0000 + 7230, 300.0},
        {"the clock went back", kMon0000 + 7000, 0.0},
        {"10 s after that", kMon0000 + 7010, 100.0},
    };
    double s1 = 0.0, header_ac = 0.0, header_dc = 0.0, non_comp = 0.0;
    for (const auto& c : cycles) {
        SCOPED_TRACE(c.what);
        g_now = c.now;
        d.capping_monitor();
        s1 += c.per_node;
        // Two suspended nodes plus half a node's share for the non-compute power: 1200 + 300 =
        // 1500 J in the first cycle.
        header_ac += 2 * c.per_node + c.per_node / 2;
        header_dc += 2 * c.per_node;
        non_comp += c.per_node / 2;
        host_energy e = d.values("s1");
        EXPECT_EQ(e.ac_eng, s1);
        EXPECT_EQ(e.dc_eng, s1);
        EXPECT_EQ(e.m_flag, 1);
        EXPECT_EQ(d.values("_non_comp_nodes").ac_eng, non_comp);
        EXPECT_EQ(d.queue_header->ac_eng, header_ac) << "the non-compute estimate grows the header's AC";
        EXPECT_EQ(d.queue_header->dc_eng, header_dc) << "and not its DC";
        // A cycle moves this sum into the week's total and clears it, along with the list of
        // names, so the next one starts from zero.
        EXPECT_EQ(d.updated_aceng, 0.0);
        EXPECT_EQ(d.updated_nodes.size(), 0);
    }
    // The week's total and the header's AC grow by the same amounts: 1500 + 750 + 0 + 250 = 2500
    // J.
    EXPECT_EQ(d.updated_aceng_acc, header_ac);
    // Moves to the time of the latest cycle and does not keep the first.
    EXPECT_EQ(d.getNodeEnergy("s1", false)->s3_st_time, kMon0000 + 7010);
}

TEST(CappingMonitor, CappingIsOffAtItsBoundaries) {
    // Capping needs both a threshold above 1e-7, the bound itself being off, and a log name that
    // is not empty. A negative threshold counts as off.
    const struct {
        double threshold;
        const char* log;
        bool on;
    } rows[] = {
        {1e-7, "/tmp/cap.log", false},
        {1.0000001e-7, "/tmp/cap.log", true},
        {0.0, "/tmp/cap.log", false},
        {-5.0, "/tmp/cap.log", false},
        {5.0, "", false},
        {5.0, "x", true},
    };
    CapResMgr d;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.threshold) + " '" + r.log + "'");
        d.capping(r.threshold, r.log);
        EXPECT_EQ(d.EnergyCappingOn(), r.on);
    }
}

TEST(CappingMonitor, ATotalEqualToTheThresholdIsOver) {
    CapResMgr d;
    d.capping(5.0, "x");
    LogCapture cap(kMask);
    EXPECT_TRUE(d.overEnergyLimit(5.0));
    EXPECT_TRUE(d.overEnergyLimit(5.01));
    EXPECT_FALSE(d.overEnergyLimit(4.999));
    EXPECT_NE(cap.take().find("energy check: thres 5.000000, accu 5.000000, rc 1\n"), std::string::npos);
}

TEST(CappingMonitor, OverInEveryCycleWarnsEachTimeAndMailsTenTimesAWeek) {
    UtcClock clock;
    TempDir dir;
    g_admins = {"alice", "bob"};
    CapResMgr d;
    // 100 W of non-compute nodes: 6000 J, 0.00167 kWh a minute.
    d.capping(0.001, dir.root + "/cap.log", 0.0, 100.0);
    d.freshHeader();
    LogCapture cap(kMask);
    // Twelve cycles from 23:46 to 23:57, all before the reset minute, so they belong to one week.
    time_t t = kSat2359 - 13 * 60;
    for (int i = 0; i < 12; ++i) {
        g_now = t;
        d.capping_monitor();
        t += 60;
    }
    std::string log = cap.take();
    // The log gets a warning in each of the 12 cycles while the mails stop at 10. mail_times goes
    // on counting to 12, so it is the number of overruns, not of mails sent.
    EXPECT_EQ(count(log, "WARN: The cluster consumed "), 12u);
    EXPECT_NE(log.find("WARN: The cluster consumed       0.00 kWh energy, greater than the threshold       0.00 kWh\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(d.mails.size(), 10u);
    for (const Mail& m : d.mails) {
        EXPECT_EQ(m.subject, "Energy Capping Exceed");
        EXPECT_EQ(m.recipients, "alice bob ");
        EXPECT_EQ(m.text.rfind("WARN: The cluster consumed ", 0), 0u);
    }
    EXPECT_EQ(d.mail_times, 12);

    // The reset cycle (Saturday 23:59) tests the week that ended, and its
    // mail is the new week's first.
    ASSERT_EQ(t, kSat2359 - 60);
    g_now = kSat2359;
    d.capping_monitor();
    log = cap.take();
    EXPECT_EQ(count(log, "WARN: The cluster consumed "), 1u);
    EXPECT_EQ(d.mails.size(), 11u);
    // The reset sets the counter to 0 before this cycle's mail is counted, which is why a mail
    // goes out although the week's ten were used up.
    EXPECT_EQ(d.mail_times, 1);
    EXPECT_EQ(d.updated_aceng_acc, 0.0);
    // The list is global and would otherwise reach the tests that follow.
    g_admins.clear();
}

TEST(CappingMonitor, TheWeekendFileStartsTheResetWhenItSaysYes) {
    UtcClock clock;
    TempDir dir;
    // The first three characters decide, in any case: yesterday counts as yes, while ye is too
    // short. An empty or missing file means no reset.
    const struct {
        const char* what;
        const char* content;  // null: no file
        bool reset;
        const char* trace;
    } rows[] = {
        {"yes", "yes\n", true, "capping_monitor(): [FVT] isWeekEnd 1\n"},
        {"any case", "YeS\n", true, "capping_monitor(): [FVT] isWeekEnd 1\n"},
        {"a longer word", "yesterday and more\n", true, "capping_monitor(): [FVT] isWeekEnd 1\n"},
        {"no line end", "yes", true, "capping_monitor(): [FVT] read yes\n"},
        {"no", "no\n", false, "capping_monitor(): [FVT] isWeekEnd 0\n"},
        {"ye", "ye\n", false, "capping_monitor(): [FVT] isWeekEnd 0\n"},
        {"empty", "", false, "capping_monitor(): [FVT] Can't read data from file, errno "},
        {"missing", nullptr, false, "capping_monitor(): [FVT] Can't open file, errno 2\n"},
    };
    const std::string weekend = dir.root + "/weekend";
    // The variable names the file that the monitor reads in each cycle, so the content can change
    // while the variable stays.
    setenv("QUARV_ENERGY_CAPPING_WEEKEND", weekend.c_str(), 1);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(weekend);
        if (r.content != nullptr) std::ofstream(weekend) << r.content;
        // One log per row, so its existence shows whether this row's cycle did a reset.
        const std::string caplog = dir.root + "/cap-" + std::to_string(&r - rows);
        CapResMgr d;
        d.capping(1000.0, caplog, 0.0, 100.0);
        d.freshHeader();
        // A Tuesday morning, when the clock gives no reason for a reset and the file alone can
        // cause one.
        g_now = kTue1000;
        LogCapture cap(kMask);
        d.capping_monitor();
        const std::string log = cap.take();
        EXPECT_NE(log.find(r.trace), std::string::npos) << log;
        EXPECT_EQ(std::filesystem::exists(caplog), r.reset);
        // Without a reset the cycle leaves 100 W times 60 s = 6000 J in the total.
        EXPECT_EQ(d.updated_aceng_acc == 0.0, r.reset);
        if (r.content == nullptr) {
            EXPECT_EQ(log.find("isWeekEnd"), std::string::npos);
        }
    }
    unsetenv("QUARV_ENERGY_CAPPING_WEEKEND");
}

TEST(CappingMonitor, TheResetLogsTheWeekAndZeroesItsValuesKeepingTheAccumulated) {
    UtcClock clock;
    TempDir dir;
    const struct {
        const char* what;
        std::string log;
        bool written;
    } rows[] = {
        {"a log that opens", dir.root + "/cap.log", true},
        {"a log that cannot be opened", dir.root + "/missing/cap.log", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        CapResMgr d;
        d.capping(1000.0, r.log, 10.0, 0.0);
        d.freshHeader();
        d.S3nodelist.insert(string("s1"));
        g_now = kSat2359 - 60;
        d.capping_monitor();  // 600 J on s1
        d.mails.clear();
        // A value other than 0, so the check at the end shows that the reset cleared it.
        d.mail_times = 4;
        g_now = kSat2359;
        // The cycle adds its own energy before it resets, so the minute up to 23:59 still belongs
        // to the week that is logged.
        d.capping_monitor();  // 600 J more, then the reset
        if (r.written) {
            // 1200 J = 0.000333 kWh, shown with two decimals.
            EXPECT_EQ(fileText(r.log), "06/13/2026 23:59:00  0.00 kWh\n");
        }
        // The checks from here on are the same for both rows: a log that cannot be opened does not
        // stop the reset.
        const host_energy s1 = d.values("s1");
        EXPECT_EQ(s1.ac_eng, 0.0);
        EXPECT_EQ(s1.dc_eng, 0.0);
        // The accumulated value passes through the reset and holds both cycles, 600 + 600 J.
        EXPECT_EQ(s1.ac_eng_accu, 1200.0);
        EXPECT_EQ(s1.reset_time, kSat2359);
        // Marked as changed, so the zeroed values differ in state from a record that has been
        // stored.
        EXPECT_EQ(d.getNodeEnergy("s1", false)->update_flag, 1);
        EXPECT_EQ(d.queue_header->ac_eng, 0.0);
        EXPECT_EQ(d.queue_header->dc_eng, 0.0);
        EXPECT_EQ(d.queue_header->ac_eng_accu, 1200.0);
        EXPECT_EQ(d.queue_header->reset_time, kSat2359);
        EXPECT_EQ(d.updated_aceng_acc, 0.0);
        EXPECT_EQ(d.mail_times, 0);
    }
}

TEST(CappingMonitor, WhatACycleListsForTheWriter) {
    UtcClock clock;
    // Node names come first and _queue_header last. The header is listed when something else is; a
    // cycle without energy lists nothing and starts no writer.
    const struct {
        const char* what;
        bool report;
        bool suspended;
        double non_comp_watts;
        std::vector<std::string> handed;  // empty: no thread
    } rows[] = {
        {"nothing happened", false, false, 0.0, {}},
        {"non-compute power of 0 with a report", true, false, 0.0, {"r1", "_queue_header"}},
        {"non-compute power only", false, false, 3.0, {"_non_comp_nodes", "_queue_header"}},
        {"a suspended node", false, true, 0.0, {"s1", "_queue_header"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        CapResMgr d;
        d.capping(1000.0, "/dev/null", 2.0, r.non_comp_watts);
        d.freshHeader();
        if (r.suspended) d.S3nodelist.insert(string("s1"));
        if (r.report) {
            // Does by hand what a report does, under the write lock: the record, the sum, the list
            // and the header change together, so that a cycle cannot see one without the others.
            WRITE_LOCK(d.capping_lock, "test");
            d.updateNodeEnergy("r1", 5.0, 4.0, 0);
            d.updated_aceng += 5.0;
            d.addNodeToUpdateList("r1");
            d.updateEngHeader(5.0, 4.0);
            RELEASE_LOCK(d.capping_lock, "test");
        }
        g_now = kTue1000;
        d.capping_monitor();
        if (r.handed.empty()) {
            EXPECT_EQ(d.starts, 0);
        } else {
            ASSERT_EQ(d.handed.size(), 1u);
            EXPECT_EQ(d.handed[0], r.handed);
        }
        // With a power of 0 the record stays at zero and its name stays off the list.
        if (r.non_comp_watts == 0.0) {
            EXPECT_EQ(d.values("_non_comp_nodes").ac_eng, 0.0);
        }
    }
}

TEST(CappingReports, ASuspendedNodeThatReportsWorkingLeavesTheListBeforeItsEnergyIsAdded) {
    UtcClock clock;
    g_now = kTue1000;
    CapResMgr d;
    d.capping(1000.0, "/dev/null", 10.0, 0.0);
    d.freshHeader();
    // Both rows use the same machine and daemon, so the second report comes on top of the first.
    const struct {
        const char* what;
        PowerStates ps;
        bool stays;
    } rows[] = {
        {"working", PowerWorking, false},
        {"still suspended", PowerAutoS3, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("cap-report-node"));
        ASSERT_NE(m, nullptr);
        d.S3nodelist.clear();
        d.S3nodelist.insert(string("cap-report-node"));
        d.S3nodelist.insert(string("other"));
        m->set_ac_energy(30.0);
        m->set_dc_energy(12.0);
        // 0 J in the first round and 30 J in the second, so the check covers adding to an existing
        // value too.
        const double before = d.values("cap-report-node").ac_eng;
        const double header_before = d.queue_header->ac_eng;
        m->applyCappingReadings(r.ps);
        // A working node leaves the suspended list, so no estimate is added on top of its real
        // readings; a node still in S3 stays. The other name is untouched either way.
        EXPECT_EQ(d.s3list().size(), r.stays ? 2u : 1u);
        const host_energy e = d.values("cap-report-node");
        EXPECT_EQ(e.ac_eng, before + 30.0);
        EXPECT_EQ(e.m_flag, 0) << "a report is no suspended-node estimate";
        EXPECT_EQ(d.queue_header->ac_eng, header_before + 30.0);
        // The running total is written back to the machine after the record has been updated.
        EXPECT_EQ(m->ac_energy_accu(), e.ac_eng_accu);
        m->rel_ref(nullptr);
    }
    EXPECT_EQ(d.updated_aceng, 60.0);
    // Two reports give 60 J but a single entry: a name already on the list is not added again.
    ASSERT_EQ(d.updated_nodes.size(), 1);
    EXPECT_EQ(std::string(d.updated_nodes[0].data()), "cap-report-node");
}

TEST(CappingWriter, TheThreadWritesEachListedRecordOrReportsNoQueue) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    CapResMgr d;
    d.real_threads = true;
    // 2 W over the first cycle's 60 seconds is the 120 J expected in the file below.
    d.capping(1000.0, "/dev/null", 2.0, 0.0);
    d.capping_queue = std::make_shared<EnergyCappingQueue>(path.c_str(), 2, 0600);
    d.freshHeader();
    d.S3nodelist.insert(string("s1"));
    d.S3nodelist.insert(string("s2"));
    LogCapture cap(kMask);
    g_now = kTue1000;
    d.capping_monitor();
    // The writer runs on its own thread; before this returns, neither the log nor the file need be
    // complete.
    d.waitForCappingThreads();
    std::string log = cap.take();
    for (const char* n : {"s1", "s2", "_queue_header"})
        EXPECT_NE(log.find(std::string("EnergyCappingThread(): write ") + n + "("), std::string::npos) << log;
    EXPECT_EQ(d.getNodeEnergy("s1", false)->update_flag, 3);
    std::shared_ptr<EnergyCappingQueue> q = d.capping_queue;
    q->closeDatabase();
    EXPECT_EQ(keysOf(path), (std::vector<std::string>{"_queue_header", "s1", "s2"}));
    host_energy s1;
    const std::string v = readRaw(path, "s1");
    ASSERT_EQ(v.size(), sizeof s1);
    std::memcpy(&s1, v.data(), sizeof s1);
    EXPECT_EQ(s1.ac_eng, 120.0);
    EXPECT_EQ(s1.m_flag, 1);

    // Without a queue the thread writes nothing.
    d.capping_queue.reset();
    g_now = kTue1000 + 60;
    d.capping_monitor();
    d.waitForCappingThreads();
    EXPECT_NE(cap.take().find("ERROR: can't get the energy capping queue\n"), std::string::npos);
}

TEST(CappingWriter, AReportWhileTheWriterStoresIsNotHeldUp) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    CapResMgr d;
    d.real_threads = true;
    d.capping(1000.0, "/dev/null", 2.0, 0.0);
    auto q = std::make_shared<HeldQueue>(path.c_str(), 2, 0600);
    d.capping_queue = q;
    d.freshHeader();
    d.S3nodelist.insert(string("s1"));
    // Armed before the cycle, because the writer may reach its first store before capping_monitor
    // returns.
    q->arm();
    g_now = kTue1000;
    d.capping_monitor();
    ASSERT_TRUE(q->waitHeld());
    Reporter report("cap-writer-report", 30.0);
    // Taken with the store still held, so success means that the writer keeps capping_lock free
    // while it writes.
    const bool handled = report.waitDone();
    q->release();
    report.join();
    d.waitForCappingThreads();
    EXPECT_TRUE(handled) << "the report waited for the writer's store";
    EXPECT_EQ(d.values("cap-writer-report").ac_eng, 30.0);
    // The writer wrote the cycle's records with the values of the cycle.
    q->closeDatabase();
    // The node that reported during the store is absent: it was not on the list of this cycle and
    // is left for a later one.
    EXPECT_EQ(keysOf(path), (std::vector<std::string>{"_queue_header", "s1"}));
    host_energy s1;
    const std::string v = readRaw(path, "s1");
    ASSERT_EQ(v.size(), sizeof s1);
    std::memcpy(&s1, v.data(), sizeof s1);
    EXPECT_EQ(s1.ac_eng, 120.0);
    EXPECT_EQ(s1.m_flag, 1);
    EXPECT_EQ(s1.reserved, 0);
}

TEST(CappingWriter, AQueueDetachedWhileTheThreadWaitsForItLivesUntilTheThreadIsDone) {
    UtcClock clock;
    TempDir dir;
    const std::string path = dir.root + "/QvEngQueue";
    CapResMgr d;
    d.real_threads = true;
    d.capping(1000.0, "/dev/null", 2.0, 0.0);
    d.capping_queue = std::make_shared<EnergyCappingQueue>(path.c_str(), 2, 0600);
    d.freshHeader();
    d.S3nodelist.insert(string("s1"));
    // The test's own share, needed to lock the queue and to count the owners.
    std::shared_ptr<EnergyCappingQueue> held = d.capping_queue;
    held->lock();  // the writer waits for the queue
    g_now = kTue1000;
    d.capping_monitor();
    // The writer holds its share: the daemon's, the test's and its own.
    while (held.use_count() < 3) std::this_thread::yield();
    // Runs on its own thread because the test still holds the queue's lock, which the clean-up may
    // have to wait for.
    std::thread off([&] { d.cleanUpCappingData(); });
    for (;;) {
        // Taken anew for each look and released between them, so the clean-up can get the write
        // lock that it needs to detach the queue.
        READ_LOCK(d.capping_lock, "test");
        const bool detached = d.capping_queue == nullptr;
        RELEASE_LOCK(d.capping_lock, "test");
        if (detached) break;
        std::this_thread::yield();
    }
    // The share is given up before the unlock, so the pointer is kept aside for that call. Until
    // then the writer, still waiting for the lock, keeps the queue alive with its own share.
    EnergyCappingQueue* raw = held.get();
    held.reset();
    raw->unlock();
    off.join();
    // Waits until the writer has let go of its share; before that the file could still be open.
    d.waitForCappingThreads();
    EXPECT_TRUE(keysOf(path).empty()) << "a detached queue writes nothing more";
}

}  // namespace
