// SIGHUP makes a daemon reread its configuration: the handler runs on the
// signal thread, which holds no configuration lock, takes the lock for
// writing and rereads; transactions holding the lock for reading are waited
// for, and a reread that fails leaves the configuration as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ConfigFiles.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReadStanza.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "thread/tests/LogCapture.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

// Before gtest or anything else starts a thread, so all of them inherit the mask.
const bool signalsBlocked = [] {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    return true;
}();

// A daemon as the process frame runs it, reduced to its configuration.
class TestDaemon {
public:
    TestDaemon() {
        instance = this;
        SignalThread::register_handler(SIGHUP, onSighup);
    }
    ~TestDaemon() {
        SignalThread::register_handler(SIGHUP, nullptr);
        instance = nullptr;
    }

    // Start-up: the first reading, under the write lock.
    int config() {
        CONFIG_WRITE_LOCK(configLock);
        int rc = cfg.read();
        CONFIG_RELEASE_LOCK(configLock);
        return rc;
    }

    void handleSighup() {
        CONFIG_WRITE_LOCK(configLock);
        int rc = cfg.read();
        CONFIG_RELEASE_LOCK(configLock);
        std::lock_guard<std::mutex> g(m);
        ++rereads;
        lastResult = rc;
        cv.notify_all();
    }

    // Sends SIGHUP and waits for the handler to finish; its reading's result.
    int sighupAndWait() {
        int before = rereadCount();
        kill(getpid(), SIGHUP);
        return waitForReread(before + 1);
    }
    int rereadCount() {
        std::lock_guard<std::mutex> g(m);
        return rereads;
    }
    int waitForReread(int n) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return rereads >= n; });
        return lastResult;
    }

    Semaphore configLock{1, 0};
    QvConfig cfg{"TestDaemon"};

private:
    static void onSighup(int) {
        if (instance) instance->handleSighup();
    }
    static TestDaemon* instance;

    std::mutex m;
    std::condition_variable cv;
    int rereads = 0;
    int lastResult = -1;
};

TestDaemon* TestDaemon::instance = nullptr;

// A transaction that holds the configuration lock for reading until let go.
class Transaction {
public:
    explicit Transaction(Semaphore& lock) : worker([this, &lock] { run(lock); }) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return holding; });
    }
    ~Transaction() {
        finish();
        worker.join();
    }
    void finish() {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    // What the transaction saw while it held the lock.
    int restartsSeen = -1;

private:
    void run(Semaphore& lock) {
        CONFIG_READ_LOCK(lock);
        restartsSeen = QvConfigReader::getInt("RESTARTS_PER_HOUR", -1);
        std::unique_lock<std::mutex> lk(m);
        holding = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        lk.unlock();
        CONFIG_RELEASE_LOCK(lock);
    }

    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool release = false;
    std::thread worker;
};

const char* const adminText =
    "rh1: type = machine\n"
    "rh2: type = machine\n"
    "small: type = class\n  max_processors = 4\n"
    "alice: type = user\n"
    "north: type = region\n  region_mgr_list = rh1\n"
    "qv_cluster: type = cluster\n";

// Waits until the log holds text; false when it does not come (a hang guard,
// not a measure of speed).
bool logShows(LogCapture& log, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
        if (log.text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Sighup : public ::testing::Test {
protected:
    void SetUp() override {
        QvConfigReader::install();
        files.config("ADMIN_FILE = Quarv_admin\nRESTARTS_PER_HOUR = 12\n");
        files.admin(adminText);
    }
    void TearDown() override { QvConfigReader::reset(); }
    ConfigFiles files;
};

TEST_F(Sighup, RereadWaitsForTransactionsAndShowsTheNewConfiguration) {
    LogCapture log(D_ALWAYS | D_LOCK | D_LOCKLOG);
    TestDaemon daemon;
    ASSERT_EQ(daemon.config(), 1);
    int count = QvConfig::global_config_count.load();
    QvConfig* oldClass = QvConfigReader::find_stanza(STANZA_CLASS, "small");
    ASSERT_NE(oldClass, nullptr);
    QvMachine* rh2 = QvMachine::find_machine("rh2");
    ASSERT_NE(rh2, nullptr);
    EXPECT_TRUE(rh2->isCurrent());

    files.config("ADMIN_FILE = Quarv_admin\nRESTARTS_PER_HOUR = 20\n");
    std::string admin(adminText);
    admin.replace(admin.find("rh2:"), 4, "rh3:");
    files.admin(admin);

    {
        Transaction t1(daemon.configLock), t2(daemon.configLock);
        int before = daemon.rereadCount();
        kill(getpid(), SIGHUP);
        // The handler now waits for the two readers: nothing has changed.
        ASSERT_TRUE(logShows(log, "Attempting to lock Configuration for write"));
        EXPECT_EQ(daemon.rereadCount(), before);
        EXPECT_EQ(QvConfig::global_config_count.load(), count);
        EXPECT_EQ(t1.restartsSeen, 12);
        EXPECT_EQ(t2.restartsSeen, 12);
        t1.finish();
        t2.finish();
        EXPECT_EQ(daemon.waitForReread(before + 1), 1);
    }

    EXPECT_EQ(QvConfig::global_config_count.load(), count + 1);
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 20);
    EXPECT_TRUE(daemon.cfg.isCurrent());
    EXPECT_FALSE(oldClass->isCurrent());
    EXPECT_FALSE(rh2->isCurrent());
    QvMachine* rh3 = QvMachine::find_machine("rh3");
    ASSERT_NE(rh3, nullptr);
    EXPECT_TRUE(rh3->isCurrent());
    rh3->rel_ref("test");
    rh2->rel_ref("test");
    oldClass->rel_ref("test");

    // A transaction after the reread sees the new values.
    Transaction t3(daemon.configLock);
    EXPECT_EQ(t3.restartsSeen, 20);

    std::string text = log.text();
    for (const char* line : {
             "LOCK: void {anonymous}::TestDaemon::handleSighup(): Attempting to lock Configuration for write, "
             "(Current state is ",
             "void {anonymous}::TestDaemon::handleSighup(): Got Configuration write lock, (Current state is ",
             "LOCK: void {anonymous}::TestDaemon::handleSighup(): Unlocked Configuration, (Current state is ",
             "Attempting to lock Configuration for read, (Current state is ",
             "Got Configuration read lock, (Current state is ",
             "shared locks = 2)",
             "(Configuration Lock)",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Sighup, AFailedRereadKeepsTheConfiguration) {
    TestDaemon daemon;
    ASSERT_EQ(daemon.config(), 1);
    int count = QvConfig::global_config_count.load();
    QvConfig* small = QvConfigReader::find_stanza(STANZA_CLASS, "small");
    ASSERT_NE(small, nullptr);

    files.config("ADMIN_FILE = Quarv_admin\nRESTARTS_PER_HOUR = 20\n");
    std::remove(files.path("Quarv_admin").c_str());
    EXPECT_EQ(daemon.sighupAndWait(), 0);

    EXPECT_EQ(QvConfig::global_config_count.load(), count);
    EXPECT_TRUE(daemon.cfg.isCurrent());
    EXPECT_TRUE(small->isCurrent());
    QvConfig* again = QvConfigReader::find_stanza(STANZA_CLASS, "small");
    EXPECT_EQ(again, small);
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 12);
    again->rel_ref("test");

    // Once the files are whole again the next SIGHUP reads them.
    files.admin(adminText);
    EXPECT_EQ(daemon.sighupAndWait(), 1);
    EXPECT_EQ(QvConfig::global_config_count.load(), count + 1);
    EXPECT_FALSE(small->isCurrent());
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 20);
    small->rel_ref("test");
}

}  // namespace
