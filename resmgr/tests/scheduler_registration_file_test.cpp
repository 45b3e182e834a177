// The resource manager's scheduler registrations on the spool file frame:
// the file made, loaded and refused, and events released.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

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
    // A fixed time, so that a test can check that it comes back unchanged from the file.
    r->registration_time = 1700000000;
    return r;
}

// A store through a reference of the caller's, as the registration request
// holds one: a refused registration stays the caller's and goes with it.
rmdSchedulerRegistrationManager::ChangeResult storeHeld(rmdSchedulerRegistrationManager& m, SchedulerRegistration* r) {
    r->get_ref("test");
    const auto result = m.storeSchedulerRegistration(r);
    r->rel_ref("test");
    return result;
}

struct Registrations {
    // Declared before the manager and so destroyed after it: the directory is still there while
    // the manager goes.
    TempDir dir;
    rmdSchedulerRegistrationManager mgr;
    std::vector<int> pauses;
    Registrations() {
        mgr.setSpoolDirectory(dir.path.c_str());
        // The pauses are noted and not slept, so the tests of a locked file finish at once and can
        // check the number and length of the waits. The callback holds this object's address, so
        // the object must not be moved.
        mgr.file().setRetryPause([this](int ms) { pauses.push_back(ms); });
    }
    std::string path() const { return dir.file("scheduler_registrations"); }
    // Writes the registrations as the file's whole list.
    void record(std::vector<SchedulerRegistration*> rs) {
        ContextList<SchedulerRegistration> list;
        // The list is a passing one for the save; it must not take the registrations with it when
        // it goes out of scope at the end of this function.
        list.notOwner();
        list.donotLocate();
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        // Appending keeps the caller's order, which is the order names() is expected to give after
        // a load.
        for (SchedulerRegistration* r : rs) list.insert_last(r, c);
        ASSERT_EQ(mgr.openFile(), 1);
        ASSERT_EQ(mgr.doSaveSchedulerRegistrations(list), 1);
        // The file has to be closed before a test locks it through a LockHolder or loads it again,
        // since opening it takes the lock.
        mgr.closeFile();
    }
};

// Makes the event's release visible: the counter goes up when the last reference is dropped. It is
// held by reference, so it must outlive the event.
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
    // The qualified name calls the base's version directly and changes memory only; the manager's
    // own version would write the registration to the file as well.
    r.mgr.SchedulerRegistrationManager::addSchedulerRegistration(registration("old", "h", 1));
    // Under this mask a file created with 0660 would come out as 0600. Finding 0660 below shows
    // that the mode does not depend on the process's mask.
    const mode_t old = umask(077);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    r.mgr.loadSchedulerRegistrations();
    // Put back before the first ASSERT, which could leave the test early and let the mask reach
    // later tests.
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
    // In memory but not in the file, so its absence after the load shows that the load replaces
    // the registrations and does not merge them.
    r.mgr.SchedulerRegistrationManager::addSchedulerRegistration(registration("stale", "c.example", 1));
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    r.mgr.loadSchedulerRegistrations();
    // An empty id is kept as a registration like the others, in its place in the file's order.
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
    r.mgr.SchedulerRegistrationManager::addSchedulerRegistration(registration("mem", "m.example", 1));
    // The lock is taken after record, which has to open the file itself.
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
    // Memory holds mem and the file holds alpha. That mem is still there alone shows that nothing
    // was cleared before the lock was obtained.
    EXPECT_EQ(r.mgr.names(), (std::vector<std::string>{"mem"}));
}

TEST(SchedulerRegistrationFile, AShorterSaveLeavesTheFileLongButLoadsShort) {
    Registrations r;
    r.record({registration("alpha", "a.example", 9000), registration("beta", "b.example", 9001)});
    const auto before = bytesOf(r.path()).size();
    r.record({registration("gamma", "g", 7)});
    // The save writes from the start and does not truncate, so the tail of the longer, earlier
    // list stays behind the new record. Loading stops at the end of the new list and never reaches
    // beta.
    EXPECT_EQ(bytesOf(r.path()).size(), before);
    r.mgr.loadSchedulerRegistrations();
    EXPECT_EQ(r.mgr.names(), (std::vector<std::string>{"gamma"}));
}

TEST(SchedulerRegistrationFile, NothingIsOpenedBeforeTheSpoolDirectoryIsSet) {
    // Only a change is looked for, since this path lies outside the test's own directory and may
    // exist for other reasons.
    const bool there_before = std::filesystem::exists("/tmp/spool/scheduler_registrations");
    rmdSchedulerRegistrationManager m;
    m.SchedulerRegistrationManager::addSchedulerRegistration(registration("mem", "m", 1));
    m.loadSchedulerRegistrations();
    // Without a directory the load gives up before clearing, so the registration in memory
    // survives.
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(std::filesystem::exists("/tmp/spool/scheduler_registrations"), there_before);
}

TEST(SchedulerRegistrationFile, AnEventWithNoRegistrationIsQueuedToNobodyAndReleased) {
    rmdSchedulerRegistrationManager m;
    int gone = 0;
    CountedEvent* ev = new CountedEvent(gone);
    // This reference is handed over with the event: queueEvent gives it back even when nobody is
    // registered, so the test must not release it or touch the event afterwards.
    ev->get_ref("test");
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    m.queueEvent(ev);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(log.text().find("Queue event type 6"), std::string::npos);
}

TEST(SchedulerRegistrationFile, ChangesReloadTheFileFirstSoTwoManagersSeeEachOther) {
    Registrations a;
    rmdSchedulerRegistrationManager b;
    b.setSpoolDirectory(a.dir.path.c_str());
    typedef rmdSchedulerRegistrationManager M;
    EXPECT_EQ(a.mgr.storeSchedulerRegistration(registration("from-a", "a", 1)), M::Stored);
    // b has never loaded the file, yet from-a is among its names afterwards: a store reads the
    // file before it adds, and so does not overwrite what another manager saved.
    EXPECT_EQ(b.storeSchedulerRegistration(registration("from-b", "b", 2)), M::Stored);
    EXPECT_EQ(b.names(), (std::vector<std::string>{"from-a", "from-b"}));
    // a learns of b's registration before its own removal, which leaves
    // the file as long as it was.
    const size_t two = bytesOf(a.path()).size();
    EXPECT_EQ(a.mgr.unstoreSchedulerRegistration("from-a"), M::Stored);
    EXPECT_EQ(bytesOf(a.path()).size(), two);
    EXPECT_EQ(a.mgr.names(), (std::vector<std::string>{"from-b"}));
    // b still has from-a in memory, but the reload finds it gone from the file, and the file
    // decides: the answer is NotThere.
    EXPECT_EQ(b.unstoreSchedulerRegistration("from-a"), M::NotThere);
    EXPECT_EQ(b.names(), (std::vector<std::string>{"from-b"}));
    // The base's slots go to the file too.
    a.mgr.addSchedulerRegistration(registration("slot", "s", 3));
    // b can remove a registration it has never seen, because a's add went to the file and the
    // removal reloads first. The second call finds nothing and returns false.
    EXPECT_TRUE(b.removeSchedulerRegistration("slot"));
    EXPECT_FALSE(b.removeSchedulerRegistration("slot"));
    // A third manager with nothing in memory, so its names can only come from the file.
    rmdSchedulerRegistrationManager c;
    c.setSpoolDirectory(a.dir.path.c_str());
    c.loadSchedulerRegistrations();
    EXPECT_EQ(c.names(), (std::vector<std::string>{"from-b"}));
}

TEST(SchedulerRegistrationFile, ARemovalOfAnUnknownIdLeavesTheFileAsItWas) {
    Registrations r;
    r.record({registration("alpha", "a.example", 9000)});
    const auto before = bytesOf(r.path());
    EXPECT_EQ(r.mgr.unstoreSchedulerRegistration("nobody"), rmdSchedulerRegistrationManager::NotThere);
    EXPECT_EQ(bytesOf(r.path()), before);
    // This manager had loaded nothing before, so alpha in its names comes from the reload that the
    // refused removal made.
    EXPECT_EQ(r.mgr.names(), (std::vector<std::string>{"alpha"}));
}

TEST(SchedulerRegistrationFile, AFileThatDecodesOnlyInPartChangesNeitherMemoryNorFile) {
    Registrations r;
    r.record({registration("alpha", "a.example", 9000), registration("beta", "b.example", 9001)});
    std::vector<unsigned char> bytes = bytesOf(r.path());
    // Cut inside the second registration, with the record header saying so.
    const size_t cut = bytes.size() - 40;
    bytes.resize(cut);
    // The mark has the last-fragment bit and the length without its own four bytes: a cut at 100
    // would give 0x80000060. With the length corrected, the record itself is complete and only the
    // list in it breaks off.
    const uint32_t header = 0x80000000u | static_cast<uint32_t>(cut - 4);
    // The mark is written most significant byte first: i = 0 takes the top eight bits, i = 3 the
    // lowest.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(header >> (24 - 8 * i));
    writeBytes(r.path(), bytes);
    typedef rmdSchedulerRegistrationManager M;
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"load", [&] { r.mgr.loadSchedulerRegistrations(); }},
        {"add", [&] { EXPECT_EQ(storeHeld(r.mgr, registration("gamma", "g", 1)), M::NotStored); }},
        {"remove", [&] { EXPECT_EQ(r.mgr.unstoreSchedulerRegistration("alpha"), M::NotStored); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from mem alone. Both calls go to the base, because the manager's
        // own versions would work on the damaged file.
        r.mgr.SchedulerRegistrationManager::destroySchedulerRegistrations();
        r.mgr.SchedulerRegistrationManager::addSchedulerRegistration(registration("mem", "m", 1));
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        c.act();
        EXPECT_NE(log.text().find("does not decode whole; the registrations stay as they are.\n"), std::string::npos)
            << log.text();
        // alpha could still be decoded, but it must not appear: a list that is not whole is
        // dropped entirely and does not replace what is in memory.
        EXPECT_EQ(r.mgr.names(), (std::vector<std::string>{"mem"}));
        // The add and the remove must not save either, as that would write a list without the
        // registrations that could not be read.
        EXPECT_EQ(bytesOf(r.path()), bytes);
    }
}

TEST(SchedulerRegistrationFile, AChangeWithoutTheFileChangesNothing) {
    typedef rmdSchedulerRegistrationManager M;
    const struct {
        const char* what;
        bool directory;  // set, but the file is locked elsewhere
        const char* line;
    } cases[] = {
        {"no spool directory", false, "addSchedulerRegistration() ERROR - Stream is not available.\n"},
        {"locked elsewhere", true, "addSchedulerRegistration() ERROR - Stream is not available.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Registrations r;
        // Declared after the Registrations, so the lock is let go before the directory it lies in
        // is removed.
        std::unique_ptr<LockHolder> holder;
        rmdSchedulerRegistrationManager bare;
        M& m = c.directory ? r.mgr : bare;
        if (c.directory) {
            r.record({registration("alpha", "a.example", 9000)});
            r.mgr.loadSchedulerRegistrations();
            // Locked only after the file has been written and loaded, both of which need the lock.
            // The manager then has alpha in memory but can no longer reach the file.
            holder = std::make_unique<LockHolder>(r.path());
            ASSERT_TRUE(holder->locked());
        }
        const size_t before = static_cast<size_t>(m.count());
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(storeHeld(m, registration("new", "n", 1)), M::NotStored);
        // NotStored and not NotThere, even for the bare manager that has no alpha: without the
        // file it cannot be said whether the id is registered.
        EXPECT_EQ(m.unstoreSchedulerRegistration("alpha"), M::NotStored);
        EXPECT_NE(log.text().find(c.line), std::string::npos);
        EXPECT_NE(log.text().find("removeSchedulerRegistration() ERROR - Stream is not available.\n"),
                  std::string::npos);
        EXPECT_EQ(static_cast<size_t>(m.count()), before);
        if (c.directory) {
            // Two changes were tried, the store and the removal, each with five attempts and a
            // pause after each. The bare manager has no recorder, so this is checked for the
            // locked case only.
            EXPECT_EQ(r.pauses, std::vector<int>(10, 1000));
        }
    }
}
