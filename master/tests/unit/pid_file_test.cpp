// The master's pid file: written whole through a temporary, links planted
// at either name are not followed, and only the file start-up wrote is
// removed, while it still names this master.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "master/MasterPidFile.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PidFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-pidfile-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/" + MasterPidFile::Name;
        victim = dir + "/victim";
        std::ofstream(victim) << "keep\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, path, victim;
};

TEST_F(PidFile, WrittenWholeAndRemovedOnlyWhileItNamesUs) {
    MasterPidFile::remove(4242);  // nothing written yet: nothing happens
    ASSERT_EQ(MasterPidFile::write(dir.c_str(), 4242), 0);
    EXPECT_EQ(slurp(path), "4242\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Another master took the file over: it stays.
    ASSERT_EQ(MasterPidFile::write(dir.c_str(), 4343), 0);
    MasterPidFile::remove(4242);
    EXPECT_EQ(slurp(path), "4343\n");
    MasterPidFile::remove(4343);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(slurp(victim), "keep\n");
}

TEST_F(PidFile, LinksAtEitherNameAreNotFollowed) {
    std::filesystem::create_symlink(victim, path + ".77.new");
    std::filesystem::create_symlink(victim, path);
    ASSERT_EQ(MasterPidFile::write(dir.c_str(), 77), 0);
    EXPECT_EQ(slurp(victim), "keep\n");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(slurp(path), "77\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".77.new"));
    MasterPidFile::remove(77);
    EXPECT_EQ(slurp(victim), "keep\n");
}

TEST_F(PidFile, NoDirectoryWritesNothing) {
    EXPECT_EQ(MasterPidFile::write("", 5), -1);
    EXPECT_EQ(MasterPidFile::write((dir + "/absent").c_str(), 5), -1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/absent"));
}

}  // namespace
