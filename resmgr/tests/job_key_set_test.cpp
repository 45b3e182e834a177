// The job key sets: the assignment rule, the "keys" file's bytes, its lock
// and the files it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "SpoolTestKit.h"
#include "resmgr/JobKeySetManager.h"
#include "thread/tests/LogCapture.h"

using namespace rmtest;

namespace {

// Pairs of name and range start. Comparing two Sets also compares their order, so every check
// against loaded() tests the order of the records in the file as well as their contents.
typedef std::vector<std::pair<std::string, int>> Sets;

// The bytes of a keys file as the resource manager writes it.
std::vector<unsigned char> keysFile(const Sets& sets, uint32_t version = 238) {
    std::vector<unsigned char> body;
    putInt(body, version);
    // These two zeros match a list on which donotLocate() and notOwner() were called, as the
    // shorter-rewrite test does before it compares bytes.
    putInt(body, 0);  // locate
    putInt(body, 0);  // owner
    putInt(body, 1);  // route mode
    for (const auto& [name, start] : sets) {
        putInt(body, 29);  // integer element: the key 0
        putInt(body, 0);
        putInt(body, 205);
        putString(body, name);
        putInt(body, static_cast<uint32_t>(start));
    }
    // The marker is written even when there are no sets, so an empty keys file still has a header
    // and an end.
    putInt(body, 55);  // string element: the end of the list
    putString(body, ".end of context list.");
    return record(body);
}

// Fills the blocks from the bottom without a gap: s0 gets 0x10000, s1 gets 0x20000, and n sets end
// at n * 0x10000. n may be at most 32767, which ends at 0x7fff0000; one more would overflow the
// int.
Sets manySets(int n) {
    Sets sets;
    for (int i = 0; i < n; ++i) {
        std::string name = "s";
        name += std::to_string(i);
        sets.emplace_back(name, (i + 1) * 0x10000);
    }
    return sets;
}

// A manager on a temporary spool directory of its own. The directory is declared first, so it is
// destroyed after the manager that uses it. The pause callback holds this, so a Keys object must
// stay where it was constructed and not be copied.
struct Keys {
    TempDir dir;
    JobKeySetManager mgr;
    std::vector<int> pauses;
    Keys() {
        mgr.setSpoolDirectory(dir.path.c_str());
        // Records each retry pause instead of sleeping, so tests with a locked file finish at once
        // and can check how often and how long the manager would have waited.
        mgr.file().setRetryPause([this](int ms) { pauses.push_back(ms); });
    }
    std::string path() const { return dir.file("keys"); }
    // The range handed out, -1 for none.
    int request(const char* name) {
        // The manager keeps the set it returns, so the pointer is only read here and not deleted.
        JobKeySet* set = mgr.getJobKeySet(name);
        return set != nullptr ? set->_job_key_range_start : -1;
    }
};

// The sets a fresh manager loads from the directory's file.
Sets loaded(const std::string& dir) {
    // A second manager starts with nothing in memory, so the result shows what is on disk and not
    // what the manager under test remembers. It needs the file's lock, so call it only when nobody
    // else holds that.
    JobKeySetManager m;
    m.setSpoolDirectory(dir.c_str());
    m.loadJobKeySets();
    Sets out;
    // A null cursor makes next() start at the first element; the loop ends when next() returns
    // null.
    ContextList<JobKeySet>::cursor_t c = nullptr;
    for (JobKeySet* s = m.jobKeySets().next(c); s != nullptr; s = m.jobKeySets().next(c))
        out.emplace_back(s->_name.c_str(), s->_job_key_range_start);
    return out;
}

}  // namespace

// A new name gets the lowest multiple of 0x10000 that no set holds, and a known name gets its old
// block again. With x at 0x10000 and y at 0x30000, n fills the gap at 0x20000 and m then goes to
// 0x40000.
TEST(JobKeySets, TheSmallestFreeBlockOverFreshAndRecordedFiles) {
    struct Case {
        const char* what;
        std::optional<Sets> recorded;  // none: no file
        Sets requests;                  // name and the range it gets
    } cases[] = {
        {"fresh", std::nullopt, {{"a", 0x10000}, {"b", 0x20000}, {"a", 0x10000}, {"c", 0x30000}}},
        {"a gap", Sets{{"x", 0x10000}, {"y", 0x30000}}, {{"n", 0x20000}, {"m", 0x40000}, {"x", 0x10000}}},
        {"free at the bottom", Sets{{"x", 0x20000}}, {{"n", 0x10000}, {"m", 0x30000}}},
        {"out of order", Sets{{"x", 0x40000}, {"y", 0x10000}, {"z", 0x20000}}, {{"n", 0x30000}, {"m", 0x50000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Keys k;
        if (c.recorded) writeBytes(k.path(), keysFile(*c.recorded));
        k.mgr.loadJobKeySets();
        // Starts from the recorded sets in file order, and new names are appended in request
        // order. The file is therefore not sorted by range: "out of order" ends as x, y, z, n, m.
        Sets expected = c.recorded.value_or(Sets{});
        for (const auto& [name, start] : c.requests) {
            EXPECT_EQ(k.request(name.c_str()), start) << name;
            bool known = false;
            // A repeated request, such as the second "a" in "fresh", must not add a second record.
            for (const auto& e : expected) known = known || e.first == name;
            if (!known) expected.emplace_back(name, start);
        }
        // What was handed out is in the file, in the order it was recorded.
        EXPECT_EQ(loaded(k.dir.path), expected);
    }
}

TEST(JobKeySets, AKnownScheddNeedsNoFileAndALockedFileIsGivenUp) {
    Keys k;
    // Has to come before the lock is taken, because a new name can only be recorded through the
    // file. It also shows that a request works without an earlier loadJobKeySets().
    ASSERT_EQ(k.request("known"), 0x10000);
    LockHolder holder(k.path());
    ASSERT_TRUE(holder.locked());
    LogCapture log(D_ALWAYS | D_FULLDEBUG);

    EXPECT_EQ(k.request("known"), 0x10000);
    // Taken before the next request, so the check for the absence of "LOCK" covers the known name
    // alone.
    const std::string quiet = log.take();
    EXPECT_EQ(quiet.find("LOCK"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("JobKeySet <name=\"known\", job_key_range_start=0x10000> located.\n"), std::string::npos);

    EXPECT_EQ(k.request("other"), -1);
    const std::string text = log.take();
    const std::string p = k.path();
    for (int i = 1; i <= 5; ++i)
        EXPECT_NE(text.find("JobKeySetManager::openFile() LOCK: Attempt " + std::to_string(i) + " out of 5 to lock " +
                            p + " did not succeed\n"),
                  std::string::npos)
            << i;
    EXPECT_NE(text.find("JobKeySetManager::openFile() LOCK: Failed to acquire a lock on " + p + " after 5 attempts\n"),
              std::string::npos);
    EXPECT_NE(text.find("JobKeySetManager::openFile() LOCK: Make sure " + p +
                        " is not already locked by some other process\n"),
              std::string::npos);
    EXPECT_NE(text.find("getJobKeySet() ERROR - Stream is not available.\n"), std::string::npos);
    // One pause of 1000 ms for each of the five failed attempts, the last included.
    EXPECT_EQ(k.pauses, std::vector<int>(5, 1000));
    // The refused name must not stay in memory, or a later request would hand out a range that was
    // never recorded.
    EXPECT_EQ(k.mgr.count(), 1);
}

TEST(JobKeySets, AStartUpLoadOfALockedFileLeavesTheSetsInMemory) {
    Keys k;
    writeBytes(k.path(), keysFile({{"x", 0x10000}, {"y", 0x20000}}));
    // Put in memory only. Neither the name nor the range is in the file, so a load that replaced
    // or merged the sets would show in the count.
    k.mgr.addJobKeySet(new JobKeySet("mem", 0x50000));
    LockHolder holder(k.path());
    ASSERT_TRUE(holder.locked());
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    k.mgr.loadJobKeySets();
    EXPECT_NE(log.text().find("loadJobKeySets() ERROR - Stream is not available.\n"), std::string::npos);
    EXPECT_EQ(k.pauses.size(), 5u);
    ASSERT_EQ(k.mgr.count(), 1);
    // Asked while the lock is still held, so the answer can only come from memory.
    EXPECT_EQ(k.request("mem"), 0x50000);
}

// Range starts are positive ints, so the highest block is 32767 * 0x10000 = 0x7fff0000. With 32766
// sets recorded that one is still free; with 32767 the next start would be 0x80000000, which does
// not fit, and the request gets nothing.
TEST(JobKeySets, TheLastBlockAndNoneAfterIt) {
    struct Case {
        int recorded;
        int expected;  // -1: none
    } cases[] = {{32766, 0x7fff0000}, {32767, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        Keys k;
        writeBytes(k.path(), keysFile(manySets(c.recorded)));
        k.mgr.loadJobKeySets();
        ASSERT_EQ(k.mgr.count(), c.recorded);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(k.request("late"), c.expected);
        const bool ran_out = log.text().find("getJobKeySet() ERROR - Ran out of free JobKeySets.\n") != std::string::npos;
        EXPECT_EQ(ran_out, c.expected < 0);
        // Running out must leave the count as it was.
        EXPECT_EQ(k.mgr.count(), c.recorded + (c.expected < 0 ? 0 : 1));
    }
}

TEST(JobKeySets, NamesThatDifferInLetterCaseGetSetsOfTheirOwn) {
    Keys k;
    EXPECT_EQ(k.request("node1.example"), 0x10000);
    EXPECT_EQ(k.request("NODE1.example"), 0x20000);
    EXPECT_EQ(k.request("Node1.Example"), 0x30000);
    EXPECT_EQ(k.request("node1.example"), 0x10000);
    EXPECT_EQ(loaded(k.dir.path), (Sets{{"node1.example", 0x10000}, {"NODE1.example", 0x20000}, {"Node1.Example", 0x30000}}));
}

TEST(JobKeySets, AMissingFileIsCreatedEmptyAndAnyVersionLoads) {
    {
        Keys k;
        // This mask would turn 0660 into 0640 on a plain create, so the mode check below shows
        // that the group's write permission survives it. The mask belongs to the whole process, so
        // it is put back right after the load, before an ASSERT can leave the test.
        const mode_t old = umask(022);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        k.mgr.loadJobKeySets();
        umask(old);
        struct stat st;
        // lstat does not follow links, so the file type checked is that of the path itself.
        ASSERT_EQ(lstat(k.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_NE(log.text().find("Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n"),
                  std::string::npos);
        EXPECT_EQ(bytesOf(k.path()), keysFile({}));
        EXPECT_EQ(k.mgr.count(), 0);
    }
    for (uint32_t version : {238u, 230u, 0u, 999u}) {
        SCOPED_TRACE(version);
        Keys k;
        writeBytes(k.path(), keysFile({{"x", 0x20000}}, version));
        k.mgr.loadJobKeySets();
        EXPECT_EQ(k.mgr.count(), 1);
        EXPECT_EQ(k.request("x"), 0x20000);
        // The set was really read, not just counted: x holds 0x20000, so the free block below it
        // is given out first.
        EXPECT_EQ(k.request("new"), 0x10000);
    }
}

TEST(JobKeySets, TheFileOfTwoSetsByteForByte) {
    Keys k;
    k.mgr.loadJobKeySets();
    ASSERT_EQ(k.request("alpha"), 0x10000);
    ASSERT_EQ(k.request("beta.example.org"), 0x20000);
    EXPECT_EQ(bytesOf(k.path()), keysFile({{"alpha", 0x10000}, {"beta.example.org", 0x20000}}));
}

TEST(JobKeySets, AShorterRewriteLeavesOlderBytesThatNoLoadReads) {
    Keys k;
    const std::vector<unsigned char> longer = keysFile({{"a", 0x10000}, {"b", 0x20000}, {"c", 0x30000}});
    writeBytes(k.path(), longer);
    ContextList<JobKeySet> one;
    // Both calls are needed for the header to equal the one keysFile() writes, since the bytes are
    // compared below.
    one.notOwner();
    one.donotLocate();
    ContextList<JobKeySet>::cursor_t c = nullptr;
    one.insert_last(new JobKeySet("only", 0x40000), c);
    // doSaveJobKeySets() works on the stream that openFile() opened and locked, and closeFile()
    // must follow before loaded() opens the same file with another manager.
    ASSERT_EQ(k.mgr.openFile(), 1);
    EXPECT_EQ(k.mgr.doSaveJobKeySets(one), 1);
    k.mgr.closeFile();

    const std::vector<unsigned char> shorter = keysFile({{"only", 0x40000}});
    const std::vector<unsigned char> now = bytesOf(k.path());
    // The save overwrites from the start and does not truncate, so the size stays that of the
    // three sets. The end marker of the new list is what keeps a load from reaching the old tail.
    ASSERT_EQ(now.size(), longer.size());
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), now.begin()));
    EXPECT_TRUE(std::equal(longer.begin() + shorter.size(), longer.end(), now.begin() + shorter.size()));
    EXPECT_EQ(loaded(k.dir.path), (Sets{{"only", 0x40000}}));
}

TEST(JobKeySets, AFileThatCannotBeReadWholeGetsNoNewSetUntilRepaired) {
    Keys k;
    const std::vector<unsigned char> whole = keysFile({{"x", 0x10000}, {"y", 0x20000}});
    writeBytes(k.path(), std::vector<unsigned char>(whole.begin(), whole.begin() + whole.size() / 2));
    LogCapture log(D_ALWAYS);
    k.mgr.loadJobKeySets();
    EXPECT_NE(log.take().find("JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n"), std::string::npos);

    // The request reads the file again and fails in the same way. Handing out 0x10000 or 0x20000
    // here would collide with x or y, whose records are still partly in the file.
    EXPECT_EQ(k.request("new"), -1);
    EXPECT_NE(log.take().find("JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n"), std::string::npos);
    // Nothing was saved over the recorded sets.
    EXPECT_EQ(bytesOf(k.path()).size(), whole.size() / 2);

    writeBytes(k.path(), whole);
    // No new load is called: the request itself picks up the repaired file, takes in x and y and
    // gives out the next free block.
    EXPECT_EQ(k.request("new"), 0x30000);
    EXPECT_EQ(k.request("y"), 0x20000);
    EXPECT_EQ(loaded(k.dir.path), (Sets{{"x", 0x10000}, {"y", 0x20000}, {"new", 0x30000}}));
}

TEST(JobKeySets, OnlyARegularFileAtThePathIsUsed) {
    struct Case {
        const char* what;
        // The lambdas below capture nothing, so they convert to this pointer. They return void
        // because ASSERT needs that, and a failing ASSERT leaves only the lambda, not the test.
        void (*plant)(const std::string& path, const std::string& target);
    } cases[] = {
        {"a link to a file", [](const std::string& p, const std::string& t) {
             writeBytes(t, {'k', 'e', 'e', 'p'});
             ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
         }},
        {"a dangling link", [](const std::string& p, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }},
        {"a directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
        {"a fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Keys k;
        TempDir elsewhere;
        const std::string target = elsewhere.file("target");
        c.plant(k.path(), target);
        // True only for the link to a file. For the dangling link it is false, and the check after
        // the request then shows that the target was not created through the link.
        const bool had_target = std::filesystem::exists(target);
        LogCapture log(D_ALWAYS);
        k.mgr.loadJobKeySets();
        EXPECT_EQ(k.request("s"), -1);
        EXPECT_NE(log.text().find("Error opening file " + k.path() + "\n"), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(target), had_target);
        if (had_target) {
            EXPECT_EQ(bytesOf(target), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        }
    }
}

TEST(JobKeySets, NothingIsOpenedBeforeTheSpoolDirectoryIsSet) {
    // The path may already exist on the machine that runs the test, so its state is compared
    // before and after and not expected to be absent.
    const bool there_before = std::filesystem::exists("/tmp/spool/keys");
    // A bare manager, because Keys would set the spool directory.
    JobKeySetManager m;
    LogCapture log(D_ALWAYS);
    m.loadJobKeySets();
    EXPECT_EQ(m.getJobKeySet("s"), nullptr);
    EXPECT_EQ(log.text().find("Error opening file"), std::string::npos);
    EXPECT_NE(log.text().find("the spool directory is not configured"), std::string::npos);
    EXPECT_EQ(std::filesystem::exists("/tmp/spool/keys"), there_before);
}

TEST(JobKeySets, SetsRecordedByAnotherManagerSinceTheLoadAreTakenIn) {
    Keys a;
    writeBytes(a.path(), keysFile({{"x", 0x10000}}));
    a.mgr.loadJobKeySets();
    ASSERT_EQ(a.request("first"), 0x20000);
    // Another resource manager on the same spool directory records a set.
    {
        JobKeySetManager b;
        b.setSpoolDirectory(a.dir.path.c_str());
        b.loadJobKeySets();
        JobKeySet* set = b.getJobKeySet("theirs");
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->_job_key_range_start, 0x30000);
    }
    // The manager loaded before "theirs" was recorded, so it has to read the file again before
    // choosing. From memory alone it would give out 0x30000 a second time.
    EXPECT_EQ(a.request("second"), 0x40000);
    EXPECT_EQ(a.request("theirs"), 0x30000);
    EXPECT_EQ(loaded(a.dir.path), (Sets{{"x", 0x10000}, {"first", 0x20000}, {"theirs", 0x30000}, {"second", 0x40000}}));
}

// Memory has x at 0x10000 and the file has it at 0x20000. Both blocks count as taken, so n gets
// 0x30000, while x keeps the range that was already handed out.
TEST(JobKeySets, ABlockTheFileGivesAKnownScheddOtherwiseIsGivenToNobody) {
    Keys k;
    k.mgr.loadJobKeySets();
    ASSERT_EQ(k.request("x"), 0x10000);
    // Rewritten behind this manager's back: x with another block.
    writeBytes(k.path(), keysFile({{"x", 0x20000}}));
    EXPECT_EQ(k.request("n"), 0x30000);
    EXPECT_EQ(k.request("x"), 0x10000);
}
