/*
 * These tests write secret files into a temporary directory made anew for each test and check
 * which of them load, with what bytes, or with which reason for refusal. They also make secrets
 * through ClusterSecret::create and through the make-secret script, and load the results back. The
 * last test covers the one secret installed for the whole process, which is shared state and must
 * be cleared again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "security/ClusterSecret.h"
#include "util/testing/RunProgram.h"

namespace {

class ClusterSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cluster_secret_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string writeFile(const char* name, const std::string& bytes, mode_t mode) {
        std::string p = dir + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anyone loads the file.
        std::ofstream(p, std::ios::binary) << bytes;
        // chmod sets the exact mode; the mode given at creation would be cut down by the umask.
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }

    std::string dir;
};

// Each case writes one file and loads it. The bounds are tested from both sides where it matters:
// 32 bytes load and 31 do not, and MaxSize + 1 is too long. Each forbidden permission bit is set
// alone, so a check that misses one of them shows up under its own name.
TEST_F(ClusterSecretTest, LoadsOnlyAPrivateFileOfTheRightOwnerAndSize) {
    const std::string good(64, 'k');
    struct Case {
        const char* what;
        std::string bytes;
        mode_t mode;
        uid_t owner;  // -1: the running user
        bool loads;
        const char* reason;
    } cases[] = {
        {"64 bytes, 0600", good, 0600, uid_t(-1), true, ""},
        {"exactly the minimum", std::string(32, 'k'), 0400, uid_t(-1), true, ""},
        {"one byte short", std::string(31, 'k'), 0600, uid_t(-1), false, "shorter than 32"},
        {"empty", "", 0600, uid_t(-1), false, "shorter"},
        {"too long", std::string(ClusterSecret::MaxSize + 1, 'k'), 0600, uid_t(-1), false, "longer"},
        {"group readable", good, 0640, uid_t(-1), false, "group or others"},
        {"group writable", good, 0620, uid_t(-1), false, "group or others"},
        {"other readable", good, 0604, uid_t(-1), false, "group or others"},
        {"other writable", good, 0602, uid_t(-1), false, "group or others"},
        {"another owner", good, 0600, 65534, false, "owned by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != uid_t(-1) && geteuid() != 0) continue;  // only root can give files away
        std::string p = writeFile("secret", c.bytes, c.mode);
        if (c.owner != uid_t(-1)) {
            // A group of -1 leaves the group as it is, so only the owner differs from the case
            // that loads.
            ASSERT_EQ(chown(p.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        ClusterSecret s;
        std::string why;
        EXPECT_EQ(s.load(p.c_str(), why), c.loads) << why;
        if (c.loads) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), s.size()), c.bytes);
        } else {
            // A refused load must leave the object empty, and the message must name both the
            // reason and the file.
            EXPECT_TRUE(s.empty());
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            EXPECT_NE(why.find(p), std::string::npos) << why;
        }
        // The cases share one file name. Without the unlink, an ordinary user could not reopen the
        // 0400 file for writing in the next case.
        unlink(p.c_str());
    }
}

TEST_F(ClusterSecretTest, RefusesWhatIsNotASecretFile) {
    std::string link = dir + "/link";
    // The target is long enough at 40 bytes, so its 0644 mode is what should get it refused
    // through the link.
    std::string target = writeFile("target", std::string(40, 'x'), 0644);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The paths are bare pointers into dir and link, so neither string may change while the cases
    // are in use.
    struct Case {
        const char* what;
        const char* path;
        const char* reason;
    } cases[] = {
        {"no setting", "", "no cluster secret file"},
        {"null setting", nullptr, "no cluster secret file"},
        {"missing file", "/nonexistent/secret", "cannot open"},
        {"a directory", dir.c_str(), "not a regular file"},
        {"a link to a public file", link.c_str(), "group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClusterSecret s;
        std::string why;
        EXPECT_FALSE(s.load(c.path, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST_F(ClusterSecretTest, CreatedSecretIsPrivateRandomAndLoadable) {
    std::string p = dir + "/new";
    umask(0);  // the file must be private whatever the umask
    ASSERT_EQ(ClusterSecret::create(p.c_str(), 64), 0);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask 07777 also takes in the setuid, setgid and sticky bits, which must be off too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_EQ(st.st_uid, geteuid());
    ClusterSecret a;
    std::string why;
    ASSERT_TRUE(a.load(p.c_str(), why)) << why;
    // create reports through its return value: 0 for success, otherwise an errno code.
    EXPECT_EQ(ClusterSecret::create(p.c_str(), 64), EEXIST);  // never overwritten

    std::string q = dir + "/other";
    ASSERT_EQ(ClusterSecret::create(q.c_str(), 64), 0);
    ClusterSecret b;
    ASSERT_TRUE(b.load(q.c_str(), why)) << why;
    // Two secrets made the same way must differ, which a fixed or repeating source of bytes would
    // fail.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(a.data()), 64),
              std::string(reinterpret_cast<const char*>(b.data()), 64));
    // 16 bytes is under the minimum of 32 that load accepts, so create refuses to make such a
    // file.
    EXPECT_EQ(ClusterSecret::create((dir + "/short").c_str(), 16), EINVAL);
}

TEST_F(ClusterSecretTest, ScriptMakesALoadableSecretAndRefusesToOverwrite) {
    std::string p = dir + "/scripted";
    const std::vector<std::string> cmd{std::string(QV_SCRIPTS_DIR) + "/make-secret", p};
    ASSERT_EQ(qvtest::runProgram(cmd), 0);
    ClusterSecret s;
    std::string why;
    EXPECT_TRUE(s.load(p.c_str(), why)) << why;
    EXPECT_NE(qvtest::runProgram(cmd, true), 0);
}

TEST_F(ClusterSecretTest, ProcessSecretIsWhatWasInstalled) {
    // Holds only if no earlier test in this process left a secret installed, which is why the test
    // ends by installing null.
    EXPECT_EQ(ClusterSecret::process(), nullptr);
    auto s = std::make_shared<const ClusterSecret>("0123456789abcdef0123456789abcdef", 32);
    ClusterSecret::install(s);
    // Compares pointers, so process must hand back the very object installed and not a copy with
    // equal bytes.
    EXPECT_EQ(ClusterSecret::process(), s);
    ClusterSecret::install(nullptr);
    EXPECT_EQ(ClusterSecret::process(), nullptr);
}

}  // namespace
