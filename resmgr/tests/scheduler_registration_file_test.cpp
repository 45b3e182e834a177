// The resource manager's scheduler registrations on the spool file frame:
// the file made, loaded and refused, and events released.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SpoolTestKit.h"
#include "job/RmEvent.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "thread/tests/LogCapture.h"

using namespace rmtest;

namespace {

SchedulerRegistration* registration(const char* id, const char* host, int port) {
    SchedulerRegistration* r = new SchedulerRegistration();
    r->scheduler_id = id;
    r->scheduler_hostname = host;
    r->scheduler_port = port;
    r->registration_time = 1700000000;
    return r;
}

struct Registrations {
    TempDir dir;
    rmdSchedulerRegistrationManager mgr;
    std::vector<int> pauses;
    Registrations() {
        mgr.setSpoolDirectory(dir.path.c_str());
        mgr.file().setRetryPause([this](int ms) { pauses.push_back(ms); });
    }
    std::string path() const { return dir.file("scheduler_registrations"); }
    // Writes the registrations as the file's whole list.
    void record(std::vector<SchedulerRegistration*> rs) {
        ContextList<SchedulerRegistration> list;
        list.notOwner();
        list.donotLocate();
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        for (SchedulerRegistration* r : rs) list.insert_last(r, c);
        ASSERT_EQ(mgr.openFile(), 1);
        ASSERT_EQ(mgr.doSaveSchedulerRegistrations(list), 1);
        mgr.closeFile();
    }
};

class CountedEvent : public RmEvent {
public:
    explicit CountedEvent(int& gone) : RmEvent(QVR_RESOURCE_MGR_UP_EVENT), gone_(gone) {}
    ~CountedEvent() override { ++gone_; }

private:
    int& gone_;
};

}  // namespace

TEST(SchedulerRegistrationFile, AMissingFileIsCreatedEmptyAndEmptiesTheManager) {
    Registrations r;
    r.mgr.addSchedulerRegistration(registration("old", "h", 1));
    const mode_t old = umask(077);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    r.mgr.loadSchedulerRegistrations();
    umask(old);
    struct stat st;
    ASSERT_EQ(lstat(r.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_NE(log.text().find("Scheduler registration file is new and will be initialized to contain no registrations.\n"),
              std::string::npos);
    EXPECT_EQ(r.mgr.count(), 0);
    std::vector<unsigned char> body;
    for (uint32_t v : {238u, 0u, 0u, 1u, 55u}) putInt(body, v);
    putString(body, ".end of context list.");
    EXPECT_EQ(bytesOf(r.path()), record(body));
}

TEST(SchedulerRegistrationFile, TheFileReplacesTheRegistrationsAndIsPrinted) {
    Registrations r;
    r.record({registration("alpha", "a.example", 9000), registration("", "b.example", 9001)});
    r.mgr.addSchedulerRegistration(registration("stale", "c.example", 1));
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    r.mgr.loadSchedulerRegistrations();
    EXPECT_EQ(r.mgr.names(), (std::vector<std::string>{"alpha", ""}));
    const std::string text = log.text();
    EXPECT_NE(text.find("Scheduler <id=\"alpha\", hostname=\"a.example\", port=9000>\n"), std::string::npos);
    EXPECT_NE(text.find("Scheduler <id=\"\", hostname=\"b.example\", port=9001>\n"), std::string::npos);
    ASSERT_NE(r.mgr.getSchedulerRegistration("alpha"), nullptr);
    EXPECT_EQ(r.mgr.getSchedulerRegistration("alpha")->registration_time, 1700000000);
}

TEST(SchedulerRegistrationFile, ALockedFileIsGivenUpAndTheRegistrationsStay) {
    Registrations r;
    r.record({registration("alpha", "a.example", 9000)});
    r.mgr.addSchedulerRegistration(registration("mem", "m.example", 1));
    LockHolder holder(r.path());
    ASSERT_TRUE(holder.locked());
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    r.mgr.loadSchedulerRegistrations();
    const std::string text = log.text();
    const std::string p = r.path();
    EXPECT_NE(text.find("rmdSchedulerRegistrationManager::openFile() LOCK: Attempt 5 out of 5 to lock " + p +
                        " did not succeed\n"),
              std::string::npos);
    EXPECT_NE(text.find("rmdSchedulerRegistrationManager::openFile() LOCK: Failed to acquire a lock on " + p +
                        " after 5 attempts\n"),
              std::string::npos);
    EXPECT_NE(text.find("rmdSchedulerRegistrationManager::openFile() LOCK: Make sure " + p +
                        " is not already locked by some other process\n"),
              std::string::npos);
    EXPECT_NE(text.find("loadSchedulerRegistration() ERROR - Stream is not available.\n"), std::string::npos);
    EXPECT_EQ(r.pauses, std::vector<int>(5, 1000));
    EXPECT_EQ(r.mgr.names(), (std::vector<std::string>{"mem"}));
}

TEST(SchedulerRegistrationFile, AShorterSaveLeavesTheFileLongButLoadsShort) {
    Registrations r;
    r.record({registration("alpha", "a.example", 9000), registration("beta", "b.example", 9001)});
    const auto before = bytesOf(r.path()).size();
    r.record({registration("gamma", "g", 7)});
    EXPECT_EQ(bytesOf(r.path()).size(), before);
    r.mgr.loadSchedulerRegistrations();
    EXPECT_EQ(r.mgr.names(), (std::vector<std::string>{"gamma"}));
}

TEST(SchedulerRegistrationFile, NothingIsOpenedBeforeTheSpoolDirectoryIsSet) {
    const bool there_before = std::filesystem::exists("/tmp/spool/scheduler_registrations");
    rmdSchedulerRegistrationManager m;
    m.addSchedulerRegistration(registration("mem", "m", 1));
    m.loadSchedulerRegistrations();
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(std::filesystem::exists("/tmp/spool/scheduler_registrations"), there_before);
}

TEST(SchedulerRegistrationFile, AQueuedEventIsLoggedAndReleased) {
    rmdSchedulerRegistrationManager m;
    int gone = 0;
    CountedEvent* ev = new CountedEvent(gone);
    ev->get_ref("test");
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    m.queueEvent(ev);
    EXPECT_EQ(gone, 1);
    EXPECT_NE(log.text().find("event type 6 released"), std::string::npos);
}
