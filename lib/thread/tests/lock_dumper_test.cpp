// The lock dumper: traced holds listed with their holder and kind until they
// are given up, by their own thread or another, and the dump file beside the
// default printer's log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "thread/LockTrace.h"
#include "thread/QvLockDumper.h"
#include "thread/Semaphore.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

std::vector<QvLockDumper::Hold> holdsOf(const Semaphore& sem) {
    std::vector<QvLockDumper::Hold> out;
    QvLockDumper* d = QvLockDumper::lockDumper();
    if (d == nullptr) return out;
    // Other locks in the process may be held at the same time, so only the entries with this
    // semaphore's id are kept.
    for (const QvLockDumper::Hold& h : d->holds())
        if (h.lock_id == sem.getid()) out.push_back(h);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/lock-dumper-XXXXXX";
        // mkdtemp writes the final name into the array, which is why it is not a constant. On
        // failure the path stays empty, and the test checks for that.
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw for file system errors, which matters in a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// A thread that takes a traced hold, reports it, and gives it up when told.
class Holder {
public:
    Holder(Semaphore& sem, const char* name, bool write) {
        // Started in the body because t_ is declared before the mutex, the condition variable and
        // the flags: all of them must exist before the thread touches them.
        t_ = std::thread([this, &sem, name, write] {
            if (write)
                WRITE_LOCK(sem, name);
            else
                READ_LOCK(sem, name);
            {
                std::lock_guard<std::mutex> g(m_);
                holding_ = true;
            }
            cv_.notify_all();
            std::unique_lock<std::mutex> lk(m_);
            cv_.wait(lk, [this] { return release_; });
            RELEASE_LOCK(sem, name);
        });
        std::unique_lock<std::mutex> lk(m_);
        // The constructor returns only when the lock is really held, so the tests know the order
        // in which holds were taken.
        cv_.wait(lk, [this] { return holding_; });
    }
    // Must be called once before the object goes: destroying a std::thread that was not joined
    // ends the program. After the join the hold has been given up.
    void release() {
        {
            std::lock_guard<std::mutex> g(m_);
            release_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::thread t_;
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool release_ = false;
};

TEST(LockDumper, ListsEachHoldWithItsKindAndHolderUntilItIsGivenUp) {
    ASSERT_NE(QvLockDumper::lockDumper(), nullptr);
    Semaphore shared(1, 0), exclusive(1, 0);
    // Taken before this thread's own read hold, so it is s[0] below and this thread's is s[1].
    Holder reader(shared, "table lock", false);
    READ_LOCK(shared, "table lock");  // a second reader: this thread
    Holder writer(exclusive, "queue lock", true);

    auto s = holdsOf(shared);
    ASSERT_EQ(s.size(), 2u);
    for (const auto& h : s) {
        EXPECT_EQ(h.name, "table lock");
        EXPECT_FALSE(h.exclusive);
    }
    EXPECT_NE(s[0].holder, s[1].holder);
    EXPECT_EQ(s[1].holder, std::this_thread::get_id());
    // The recorded function is the test's own body, whose generated class name contains the suite
    // name.
    EXPECT_NE(s[1].function.find("LockDumper"), std::string::npos) << s[1].function;
    auto x = holdsOf(exclusive);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_TRUE(x[0].exclusive);
    EXPECT_EQ(x[0].name, "queue lock");

    const std::string report = QvLockDumper::lockDumper()->report();
    const std::string id = std::to_string(exclusive.getid());
    EXPECT_NE(report.find("lock " + id + " \"queue lock\" exclusive held by thread "), std::string::npos) << report;

    // This thread's release takes its own hold, not the other reader's.
    RELEASE_LOCK(shared, "table lock");
    s = holdsOf(shared);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NE(s[0].holder, std::this_thread::get_id());
    reader.release();
    writer.release();
    EXPECT_TRUE(holdsOf(shared).empty());
    EXPECT_TRUE(holdsOf(exclusive).empty());
}

TEST(LockDumper, AHoldGivenUpByAnotherThreadGoes) {
    Semaphore sem(1, 0);
    WRITE_LOCK(sem, "handed lock");
    ASSERT_EQ(holdsOf(sem).size(), 1u);
    // The releasing thread has no hold of its own on this lock, so the one entry there is,
    // recorded for the main thread, has to go.
    std::thread other([&] { RELEASE_LOCK(sem, "handed lock"); });
    other.join();
    EXPECT_TRUE(holdsOf(sem).empty());
}

TEST(LockDumper, DumpsBesideTheLogFileAndFailsWithoutOne) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The reference keeps the earlier printer alive while another takes its place; it is given
    // back at the end, after the printer has been restored.
    Printer* before = Printer::acquireDefPrinter();
    Printer::setDefPrinter(nullptr);
    // Without a default printer there is no log file to put the dump beside, and the answer is -1.
    EXPECT_EQ(QvLockDumper::lockDumper()->dumpToFile(), -1);

    const std::string log = dir.path + "/DaemonLog";
    Printer::setDefPrinter(new Printer(new PrinterToFile(log.c_str(), "a"), D_ALWAYS));
    Semaphore sem(1, 0);
    WRITE_LOCK(sem, "dumped lock");
    EXPECT_EQ(QvLockDumper::lockDumper()->dumpToFile(), 0);
    RELEASE_LOCK(sem, "dumped lock");
    // Dumping with this lock released still succeeds and adds a second section to the same file.
    EXPECT_EQ(QvLockDumper::lockDumper()->dumpToFile(), 0);
    const std::string text = readFile(log + ".locks");
    // Two dumps appended, the lock in the first only.
    const size_t first = text.find("===== Locks held at ");
    // If the first header is missing, first is npos and first + 1 wraps to 0, so this search fails
    // too and the one assertion covers both.
    const size_t second = text.find("===== Locks held at ", first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    const std::string line = "\"dumped lock\" exclusive held by thread ";
    // A missing line would give npos, the largest size_t, and fail this as well.
    EXPECT_LT(text.find(line), second) << text;
    EXPECT_EQ(text.find(line, second), std::string::npos) << text;
    // A directory that cannot be written.
    EXPECT_EQ(QvLockDumper::lockDumper()->dumpToFile(string((dir.path + "/missing/dir/locks").c_str())), -2);
    Printer::setDefPrinter(before);
    if (before) before->rel_ref(nullptr);
}

TEST(LockDumper, DisabledItIsNullAndRecordsNothing) {
    QvLockDumper::setEnabled(false);
    EXPECT_EQ(QvLockDumper::lockDumper(), nullptr);
    Semaphore sem(1, 0);
    WRITE_LOCK(sem, "unseen lock");
    // Enabled again before looking: with a null dumper holdsOf answers an empty list whatever was
    // recorded. Later tests need the dumper as well.
    QvLockDumper::setEnabled(true);
    EXPECT_TRUE(holdsOf(sem).empty());
    // This release has no recorded hold to match and must leave the list empty.
    RELEASE_LOCK(sem, "unseen lock");
    EXPECT_TRUE(holdsOf(sem).empty());
}

}  // namespace
