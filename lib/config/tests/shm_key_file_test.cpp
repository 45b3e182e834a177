// Recording the segment key in the master configuration file: the text
// rules, and the rewrite through a temporary that keeps the owner and mode
// and never follows a link planted at the path.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/QvConfig.h"

namespace {

namespace fs = std::filesystem;

// A directory of its own for each case, so anything besides the expected files must come from the
// call under test.
struct TempDir {
    fs::path path;
    TempDir() {
        char pattern[] = "/tmp/qv-shmkey-XXXXXX";
        // mkdtemp() writes the final name over the X characters, so the pattern has to be a
        // writable array and not a literal.
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        // The overload with an error code does not throw, which matters in a destructor that may
        // run while a failed test unwinds.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call reads it.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Nothing but the file itself is left in the directory.
void onlyTheFile(const fs::path& dir, const fs::path& file) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path() != file) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(SaveShmKey, TextRules) {
    struct Case {
        const char* what;
        const char* before;  // null: no file
        const char* after;
    };
    // The new key line goes to the end and does not take the old one's place: with the key between
    // A and B, the result is A, B, key.
    const Case cases[] = {
        {"no file", nullptr, "QuarvConfigShmKey = -5\n"},
        {"empty file", "", "QuarvConfigShmKey = -5\n"},
        {"no key line", "QuarvConfig = /x\nQuarvDB = none\n", "QuarvConfig = /x\nQuarvDB = none\nQuarvConfigShmKey = -5\n"},
        {"no final newline", "QuarvConfig = /x", "QuarvConfig = /xQuarvConfigShmKey = -5\n"},
        {"key line in the middle", "A = 1\nQuarvConfigShmKey = 77\nB = 2\n", "A = 1\nB = 2\nQuarvConfigShmKey = -5\n"},
        {"key line last without newline", "A = 1\nQuarvConfigShmKey = 77", "A = 1\nQuarvConfigShmKey = -5\n"},
        {"only the first is taken out", "QuarvConfigShmKey = 1\nQuarvConfigShmKey = 2\n",
         "QuarvConfigShmKey = 2\nQuarvConfigShmKey = -5\n"},
        {"cut from the word, not the line", "# QuarvConfigShmKey = 1\nA = 1\n", "# A = 1\nQuarvConfigShmKey = -5\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path file = dir.path / "Quarv.cfg";
        if (c.before != nullptr) put(file, c.before);
        // The negative key shows that the value is written as a signed decimal number.
        ASSERT_EQ(QvConfig::saveShmKey(-5, file.c_str()), 0) << c.what;
        EXPECT_EQ(slurp(file), c.after) << c.what;
        onlyTheFile(dir.path, file);
    }
}

TEST(SaveShmKey, ReplacesTheFileKeepingOwnerAndMode) {
    TempDir dir;
    const fs::path file = dir.path / "Quarv.cfg";
    put(file, "QuarvConfig = /x\n");
    // Only root can give the file to another user. Otherwise the owner checks below just compare
    // the caller's own ids.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    // chmod() is not subject to the umask, so the mode to be kept is exactly 0640 wherever the
    // test runs.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    ASSERT_EQ(QvConfig::saveShmKey(0x1234, file.c_str()), 0);
    struct stat after {};
    // lstat() and not stat(), so that a link left in the file's place would be seen as a link.
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
    // 0x1234 is 4660 in decimal.
    EXPECT_EQ(slurp(file), "QuarvConfig = /x\nQuarvConfigShmKey = 4660\n");
    onlyTheFile(dir.path, file);
}

TEST(SaveShmKey, ALinkAtThePathIsNotFollowed) {
    TempDir dir;
    const fs::path victim = dir.path / "victim";
    const fs::path file = dir.path / "Quarv.cfg";
    put(victim, "precious\n");
    // The link leads to an existing, writable file, so the refusal below comes from the link
    // itself and not from a missing target.
    fs::create_symlink(victim, file);

    EXPECT_EQ(QvConfig::saveShmKey(9, file.c_str()), -1);
    // errno is checked straight after the call, before the file helpers can overwrite it.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), victim);
    for (const auto& e : fs::directory_iterator(dir.path))
        if (e.path() != file && e.path() != victim) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(SaveShmKey, AFailedWriteLeavesTheFileAsItWas) {
    TempDir dir;
    // The parent directory does not exist, so there is nowhere to create even a temporary.
    const fs::path file = dir.path / "missing-dir" / "Quarv.cfg";
    EXPECT_EQ(QvConfig::saveShmKey(9, file.c_str()), -1);
    EXPECT_FALSE(fs::exists(file));

    // A temporary name already taken (a planted link among them) is never
    // opened: the next name is used and the planted one stays.
    const fs::path real = dir.path / "Quarv.cfg";
    put(real, "A = 1\n");
    // Builds the first temporary name that saveShmKey() tries for this file: a dot, the file name,
    // the process id and a counter starting at 0. If that scheme changes, this name must follow,
    // or the link is never met and the test passes without trying anything.
    std::string name = ".Quarv.cfg.";
    name += std::to_string(getpid());
    name += ".0";
    const fs::path planted = dir.path / name;
    const fs::path target = dir.path / "target";
    put(target, "untouched\n");
    fs::create_symlink(target, planted);
    ASSERT_EQ(QvConfig::saveShmKey(3, real.c_str()), 0);
    EXPECT_EQ(slurp(real), "A = 1\nQuarvConfigShmKey = 3\n");
    // Opening the taken name for writing would have gone through the link and changed this text.
    EXPECT_EQ(slurp(target), "untouched\n");
    EXPECT_TRUE(fs::is_symlink(planted));
}

}  // namespace
