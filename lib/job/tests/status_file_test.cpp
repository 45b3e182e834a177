/*
 * These tests drive the status file and the usage file of a step against real files in a temporary
 * directory made fresh for each test. Values are saved as keyed records through one object and
 * usually restored through another, so that what is checked comes from the disk and not from
 * memory. Later tests damage the bytes, let two processes write at once, or save thousands of
 * times to make the file compact itself. The last ones attach a Status or a DispatchUsage, whose
 * own calls then read and write the files. A file has to be created before a save to it can
 * succeed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "job/DispatchUsage.h"
#include "job/RecordFile.h"
#include "job/Status.h"
#include "job/StatusFile.h"
#include "job/UsageFile.h"

namespace fs = std::filesystem;

namespace {

// Owns the directory that a test works in. Tests pass it to the file objects as their directory
// and use the helpers below to look at or replace the raw bytes behind those objects.
class StatusFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv_statusfile_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    // Removes the directory with everything in it, so tests need not delete what they leave
    // behind.
    void TearDown() override { fs::remove_all(dir); }

    // Gives the name that StatusFile builds from a directory and a step id: "h.1.0" becomes
    // dir/job_status.h.1.0. Tests use it to reach the file directly or to open it by full path.
    std::string path(const char* id) const { return dir + "/job_status." + id; }
    // Reads in binary so that damaged or non-text bytes come back unchanged. A file that can't be
    // opened gives an empty string, not an error.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces the whole content: with trunc, a shorter text leaves no tail of the old one.
    static void spill(const std::string& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string dir;
};

// A second create must answer EXISTS instead of emptying the file, since it may already hold
// records.
TEST_F(StatusFileTest, CreateIsExclusiveAndNeverFollowsALink) {
    StatusFile f(string("h.1.0"), string(dir.c_str()));
    EXPECT_EQ(StatusFile::STATUS_FILE_OK, f.create());
    EXPECT_EQ(StatusFile::STATUS_FILE_EXISTS, f.create());
    EXPECT_EQ(1, f.fileExists());
    struct stat st;
    ASSERT_EQ(0, stat(path("h.1.0").c_str(), &st));
    // Only the owner may read and write. The mask drops the file type bits and keeps the nine
    // permission bits.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A link where the file should be: reported as there, the target untouched.
    const std::string target = dir + "/target";
    spill(target, "keep");
    // The link points at a real file, so a create or save that followed it would succeed and
    // change "keep".
    fs::create_symlink(target, path("h.2.0"));
    StatusFile linked(string("h.2.0"), string(dir.c_str()));
    EXPECT_EQ(StatusFile::STATUS_FILE_EXISTS, linked.create());
    // The two answers differ on purpose: create finds the name taken, while fileExists counts a
    // link as no status file.
    EXPECT_EQ(0, linked.fileExists());
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, linked.save(StatusFile::STATE, 4));
    EXPECT_EQ("keep", slurp(target));

    // Root ignores modes, so the fault is a regular file where the directory
    // should be.
    const std::string not_dir = dir + "/plain";
    spill(not_dir, "");
    StatusFile broken(string("h.3.0"), string(not_dir.c_str()));
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, broken.create());
}

// Saves one value through each overload (int, 64-bit, usage, string, raw bytes) and expects the
// same value back. It also pins down what a missing key and a wrong type answer.
TEST_F(StatusFileTest, EveryValueTypeRoundTrips) {
    StatusFile f(string("h.1.0"), string(dir.c_str()));
    ASSERT_EQ(0, f.create());
    rusage64 ru{};
    ru.ru_utime = {12, 34};
    // Needs more than 32 bits, so a field cut to an int on the way would show up as 0.
    ru.ru_maxrss = 1LL << 40;
    ru.ru_nivcsw = -5;
    // The explicit length keeps the zero byte inside the data; without it the string would end
    // after "a".
    const std::string bytes("a\0b\xff", 4);
    EXPECT_EQ(0, f.save(StatusFile::STARTER_PID, 4242));
    EXPECT_EQ(0, f.save(StatusFile::STEP_HARD_CPU_LIMIT, int64_t(1) << 40));
    EXPECT_EQ(0, f.save(StatusFile::ACCUM_USAGE, ru));
    EXPECT_EQ(0, f.save(StatusFile::CLASS_NAME, string("small")));
    EXPECT_EQ(0, f.save(StatusFile::SCHEDD_HOST, string("")));
    EXPECT_EQ(0, f.save(StatusFile::NETWORK_TABLES, bytes.data(), 4));
    EXPECT_EQ(0, f.save(StatusFile::STARTER_PID, 4343));  // the last one wins

    // Read back through a second object, as another process would.
    StatusFile g(path("h.1.0").c_str());
    int pid = 0;
    int64_t limit = 0;
    rusage64 ru_back{};
    // Both start as "x", so an empty host afterwards proves that restore stored the empty string
    // and did not just leave the variable alone.
    string name("x"), host("x");
    std::string raw;
    EXPECT_EQ(0, g.restore(StatusFile::STARTER_PID, pid));
    EXPECT_EQ(4343, pid);
    EXPECT_EQ(0, g.restore(StatusFile::STEP_HARD_CPU_LIMIT, limit));
    EXPECT_EQ(int64_t(1) << 40, limit);
    EXPECT_EQ(0, g.restore(StatusFile::ACCUM_USAGE, ru_back));
    EXPECT_EQ(ru, ru_back);
    EXPECT_EQ(0, g.restore(StatusFile::CLASS_NAME, name));
    EXPECT_EQ(string("small"), name);
    // An empty string is a record, not a missing one.
    EXPECT_EQ(0, g.restore(StatusFile::SCHEDD_HOST, host));
    EXPECT_TRUE(host.empty());
    EXPECT_EQ(0, g.restore(StatusFile::NETWORK_TABLES, raw));
    EXPECT_EQ(bytes, raw);

    string missing("left");
    EXPECT_EQ(StatusFile::STATUS_FILE_NONE, g.restore(StatusFile::PARENT_NODE_NAME, missing));
    // A missing key leaves the caller's variable as it was, so callers can set a default before
    // they restore.
    EXPECT_EQ(string("left"), missing);
    // A key read or written with another type than its own fails.
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, g.restore(StatusFile::STARTER_PID, limit));
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, f.save(StatusFile::DISPATCH_TIME, 5));
}

// Host names may contain dots, so the name is read from its end: in a.b.c.12.0 the last part is
// step 0, the one before it job 12, and the rest is the host a.b.c.
TEST_F(StatusFileTest, StepIsCutFromTheRightOfTheName) {
    struct Case {
        const char* name;
        const char* host;
        int job, step;
    };
    // The rejected names lack a second number, a numeric end, a host or the job_status prefix.
    // Each of them must give an empty host and -1 for both numbers, never a half-filled result.
    const Case cases[] = {
        {"job_status.a.b.c.12.0", "a.b.c", 12, 0},
        {"job_status.node.7.31", "node", 7, 31},
        {"job_status.node.7", "", -1, -1},
        {"job_status.a.b.x", "", -1, -1},
        {"job_status..1.2", "", -1, -1},
        {"other.a.1.2", "", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusFile f((dir + "/" + c.name).c_str());
        EXPECT_EQ(string(c.host), f._schedd_host);
        EXPECT_EQ(c.job, f._job_number);
        EXPECT_EQ(c.step, f._step_number);
    }
}

// An id becomes part of a file name, so one that is empty, a dot name, or holds a slash or a zero
// byte makes the object unusable. Every operation then fails before it reaches the directory.
TEST_F(StatusFileTest, StepIdsThatAreNoNamesTouchNothing) {
    const string ids[] = {string(""), string("."), string(".."), string("../x.1.0"), string("a/b"),
                          string("a\0b", 3)};
    for (const string& id : ids) {
        SCOPED_TRACE(id.data());
        StatusFile f(id, string(dir.c_str()));
        EXPECT_FALSE(f.usable());
        EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, f.create());
        EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, f.save(StatusFile::STATE, 1));
        EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, f.remove());
        EXPECT_EQ(0, f.fileExists());
        UsageFile u(string(dir.c_str()), id);
        DispatchUsage d;
        d.usageFile(&u);
        // UsageFile reports a failed write as 2, unlike StatusFile with its named codes.
        EXPECT_EQ(2, u.fileWrite());
    }
    // Shows that the failures above happened without leaving a file behind.
    EXPECT_TRUE(fs::is_empty(dir));
}

// Forks two writers on one file while the parent reads it. At the end each key must hold its
// writer's last value, which fails if an append lands in a file that compaction has just replaced.
TEST_F(StatusFileTest, TwoProcessesSavingAtOnceLoseNothing) {
    StatusFile f(string("h.1.0"), string(dir.c_str()));
    ASSERT_EQ(0, f.create());
    constexpr int Saves = 1000;
    // Each writer has keys of its own; one writes long strings so that the
    // file is compacted while the other appends.
    const StatusFile::status_data ints[] = {StatusFile::TASKCOUNT, StatusFile::JOB_KEY, StatusFile::STEP_HLEVEL,
                                            StatusFile::STEP_CHILDREN};
    const StatusFile::status_data strs[] = {StatusFile::CLASS_NAME, StatusFile::PARENT_NODE_NAME,
                                            StatusFile::CHILDREN_LIST};
    // Makes each string a little over 200 bytes and different for each i, so the file grows fast
    // and the final value tells which save it came from.
    auto pad = [](int i) { return std::to_string(i) + std::string(200, 'x'); };
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            // Each child opens the file by its path with an object of its own, so the writers
            // share nothing but the file.
            StatusFile mine(path("h.1.0").c_str());
            int bad = 0;
            for (int i = 0; i < Saves; ++i) {
                int rc = k == 0 ? mine.save(ints[i % 4], i) : mine.save(strs[i % 3], string(pad(i).c_str()));
                if (rc != 0) ++bad;
            }
            // _exit ends the child at once. A normal return would run the rest of the test and
            // TearDown in the child and delete the directory under the other processes.
            _exit(bad == 0 ? 0 : 1);
        }
    }
    // Meanwhile every read sees a whole file.
    StatusFile reader(path("h.1.0").c_str());
    int reads_failed = 0;
    for (int n = 0; n < 200; ++n) {
        int v = 0;
        int rc = reader.restore(StatusFile::TASKCOUNT, v);
        // NONE is a fair answer here, because the first writer may not have saved TASKCOUNT yet.
        // Any other failure means that the reader saw a file in the middle of a change.
        if (rc != 0 && rc != StatusFile::STATUS_FILE_NONE) ++reads_failed;
    }
    EXPECT_EQ(0, reads_failed);
    for (pid_t kid : kids) {
        int st = 0;
        ASSERT_EQ(kid, waitpid(kid, &st, 0));
        // A wait status of 0 means a normal exit with code 0, so neither a crash nor a failed save
        // in the child goes unnoticed.
        EXPECT_EQ(0, st);
    }
    for (int j = 0; j < 4; ++j) {
        int v = -1;
        EXPECT_EQ(0, reader.restore(ints[j], v));
        // Key j was last written by the greatest i below 1000 with i % 4 == j: 996 for j = 0, up
        // to 999 for j = 3.
        EXPECT_EQ(Saves - 4 + j, v);
    }
    for (int j = 0; j < 3; ++j) {
        string s;
        EXPECT_EQ(0, reader.restore(strs[j], s));
        // Steps back from 999 to the last i with i % 3 == j. For j = 1, (999 - 1) % 3 is 2, which
        // gives 997; j = 0 gives 999 and j = 2 gives 998.
        const int last = Saves - 1 - ((Saves - 1 - j) % 3);
        EXPECT_EQ(string(pad(last).c_str()), s);
    }
    // Compaction kept the file near its live size and left no temporary.
    EXPECT_LT(fs::file_size(path("h.1.0")), size_t(2 * RecordFile::CompactAt));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Covers two kinds of damage at the end of a file: a record that was cut short, and a record with
// a changed byte. In both cases the records before the damage stay readable.
TEST_F(StatusFileTest, ATornRecordReadsAsMissingAndIsCutOffByTheNextSave) {
    StatusFile f(string("h.1.0"), string(dir.c_str()));
    ASSERT_EQ(0, f.create());
    ASSERT_EQ(0, f.save(StatusFile::STATE, 4));
    ASSERT_EQ(0, f.save(StatusFile::CLASS_NAME, string("batch")));
    // The size with two complete records. It marks where the third one starts, so the cut and the
    // changed byte below can be placed exactly.
    const auto whole = fs::file_size(path("h.1.0"));
    ASSERT_EQ(0, f.save(StatusFile::MESSAGE, string("the last words")));
    // Cut inside the last record, as a writer killed mid-append leaves it.
    fs::resize_file(path("h.1.0"), whole + 9);
    int state = 0;
    string cls, msg;
    EXPECT_EQ(0, f.restore(StatusFile::STATE, state));
    EXPECT_EQ(4, state);
    EXPECT_EQ(0, f.restore(StatusFile::CLASS_NAME, cls));
    // The nine bytes left of the record count as no record at all, so the answer is NONE and not
    // FAILURE.
    EXPECT_EQ(StatusFile::STATUS_FILE_NONE, f.restore(StatusFile::MESSAGE, msg));
    // The next save lands where readers look.
    ASSERT_EQ(0, f.save(StatusFile::STARTER_PID, 77));
    int pid = 0;
    EXPECT_EQ(0, f.restore(StatusFile::STARTER_PID, pid));
    EXPECT_EQ(77, pid);

    // A record whose bytes changed stops the reading there.
    std::string bytes = slurp(path("h.1.0"));
    bytes[whole - 3] ^= 0x40;  // inside CLASS_NAME
    spill(path("h.1.0"), bytes);
    EXPECT_EQ(0, f.restore(StatusFile::STATE, state));
    EXPECT_EQ(StatusFile::STATUS_FILE_NONE, f.restore(StatusFile::CLASS_NAME, cls));
    // STARTER_PID itself is undamaged but lies after the changed record, and reading does not skip
    // ahead, so it is lost as well.
    EXPECT_EQ(StatusFile::STATUS_FILE_NONE, f.restore(StatusFile::STARTER_PID, pid));
}

// Throws 300 random truncations and byte changes at restore. It may find the value, miss it or
// fail, but it must not return a wrong value as a success.
TEST_F(StatusFileTest, DamagedFilesNeverReadPastTheirBytes) {
    StatusFile f(string("h.1.0"), string(dir.c_str()));
    ASSERT_EQ(0, f.create());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, f.save(StatusFile::MESSAGE, string(std::string(i * 7, 'm').c_str())));
    ASSERT_EQ(0, f.save(StatusFile::STATE, 11));
    const std::string good = slurp(path("h.1.0"));
    // The fixed seed makes every run produce the same damage, so a failure can be repeated.
    std::mt19937 rng(23);
    for (int n = 0; n < 300; ++n) {
        std::string bad = good;
        if (n % 3 == 0) {
            bad.resize(rng() % good.size());
        } else {
            // Overwrites one to five bytes, depending on n. A random byte may equal the old one,
            // so an undamaged file is possible too, and success is an allowed result.
            for (int k = 0; k < 1 + n % 5; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
        }
        spill(path("h.1.0"), bad);
        int state = -1;
        int rc = f.restore(StatusFile::STATE, state);
        EXPECT_TRUE(rc == 0 || rc == StatusFile::STATUS_FILE_NONE || rc == StatusFile::STATUS_FILE_FAILURE);
        if (rc == 0) {
            // 11 is the only STATE ever saved here, so any other number would mean that a damaged
            // record was accepted.
            EXPECT_EQ(11, state);
        }
    }
    // Not a status file at all, and a usage file read as a status file.
    spill(path("h.1.0"), "just text");
    int v = 0;
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, f.restore(StatusFile::STATE, v));
    UsageFile u(string(dir.c_str()), string("h.2.0"));
    DispatchUsage d;
    d.usageFile(&u);
    ASSERT_EQ(0, u.fileWrite());
    StatusFile wrong((dir + "/job_usage.h.2.0").c_str());
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, wrong.restore(StatusFile::STATE, v));
}

TEST_F(StatusFileTest, ManySavesKeepTheFileSmall) {
    StatusFile f(string("h.1.0"), string(dir.c_str()));
    ASSERT_EQ(0, f.create());
    // What a process of this id left when it died compacting.
    const std::string stale = dir + "/.job_status.h.1.0.compact." + std::to_string(getpid());
    // The name carries this process's own id, so it is the very name that the compaction below
    // will want. A leftover there must not stop it, and must be gone afterwards.
    spill(stale, "old");
    // Every save adds to the same key, so nearly all of the file is outdated records and only
    // compaction can keep it under the limit.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(0, f.save(StatusFile::STATE, i % 25));
    EXPECT_LT(fs::file_size(path("h.1.0")), size_t(2 * RecordFile::CompactAt));
    int v = -1;
    EXPECT_EQ(0, f.restore(StatusFile::STATE, v));
    EXPECT_EQ(9999 % 25, v);
    EXPECT_FALSE(fs::exists(stale));
}

// With a file attached, the setters of Status save what they set and return the result of that
// write. A second Status then rebuilds itself from the file alone.
TEST_F(StatusFileTest, AttachedStatusWritesAndRestoresItsRecords) {
    StatusFile f(string("h.1.0"), string(dir.c_str()));
    ASSERT_EQ(0, f.create());
    Status s;
    s.statusFile(&f);
    EXPECT_EQ(0, s.state(Status::STATE_PENDING));
    EXPECT_EQ(0, s.state(Status::STATE_RUNNING));
    EXPECT_EQ(0, s.startTime(1700000000));
    EXPECT_EQ(0, s.setMessage(Status::MSG_ERROR, string("starter lost")));
    int raw = -1;
    EXPECT_EQ(0, f.restore(StatusFile::STATE, raw));
    // Read without the Status object, the record holds the plain number of the state, and the
    // later of the two states.
    EXPECT_EQ(Status::STATE_RUNNING, raw);

    Status back;
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, back.restoreStatus());  // no file attached
    StatusFile g(path("h.1.0").c_str());
    back.statusFile(&g);
    EXPECT_EQ(0, back.restoreStatus());
    EXPECT_EQ(Status::STATE_RUNNING, back.state());
    EXPECT_EQ(Status::MSG_ERROR, back.msgLevel());
    EXPECT_EQ(1700000000, back.startTime());
    int cursor;
    ASSERT_NE(nullptr, back.firstMessage(cursor));
    EXPECT_EQ(string("starter lost"), *back.firstMessage(cursor));

    // Without a STATE record there is nothing to restore.
    StatusFile empty(string("h.2.0"), string(dir.c_str()));
    ASSERT_EQ(0, empty.create());
    Status none;
    none.statusFile(&empty);
    EXPECT_EQ(StatusFile::STATUS_FILE_NONE, none.restoreStatus());

    // A write that fails is answered with 2; the state is still set.
    fs::remove(path("h.1.0"));
    EXPECT_EQ(2, s.state(Status::STATE_COMPLETED));
    EXPECT_EQ(Status::STATE_COMPLETED, s.state());
    // A failed save must not bring the removed file back, since only create makes one.
    EXPECT_FALSE(fs::exists(path("h.1.0")));
}

// Follows a usage record through two writes, the end of the UsageFile object, a read into a fresh
// DispatchUsage and the removal of the file.
TEST_F(StatusFileTest, UsageFileReadsBackTheDispatchUsage) {
    auto* d = new DispatchUsage;
    d->get_ref("test");
    d->dispatchTime(1234567);
    d->stepRusage().usage().ru_utime = {5, 6};
    d->starterRusage().usage().ru_minflt = 99;
    {
        UsageFile u(string(dir.c_str()), string("h.1.0"));
        d->usageFile(&u);
        EXPECT_EQ(&u, d->usageFile());
        // Attaching the file writes nothing; it appears with the first fileWrite.
        EXPECT_EQ(0, u.fileExists());
        EXPECT_EQ(0, u.fileWrite());
        // Changed between two writes, so the comparison after reading back holds only if the
        // second write replaced the first.
        d->stepRusage().usage().ru_utime = {7, 8};
        EXPECT_EQ(0, u.fileWrite());
        EXPECT_EQ(1, u.fileExists());
    }
    EXPECT_EQ(nullptr, d->usageFile());  // the file detached itself

    DispatchUsage back;
    UsageFile r((dir + "/job_usage.h.1.0").c_str());
    back.usageFile(&r);
    EXPECT_EQ(0, r.fileRead());
    EXPECT_EQ(1234567, back.dispatchTime());
    EXPECT_EQ(d->stepRusage().usage(), back.stepRusage().usage());
    EXPECT_EQ(d->starterRusage().usage(), back.starterRusage().usage());
    EXPECT_EQ(0, r.remove());
    EXPECT_EQ(0, r.remove());  // gone already is fine
    // Removing a missing file counts as done, but reading one is a failure.
    EXPECT_EQ(2, r.fileRead());
    d->rel_ref("test");
}

}  // namespace
