#pragma once
// The users of the user proxy's tests: two made with useradd when the tests
// start and removed with userdel when they end, the scratch directory they
// reach, and a configuration whose BIN holds the built program.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/testing/RunProgram.h"

namespace uptest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct User {
    std::string name, home;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Two users of the tests and the scratch directory they reach.
class Users : public ::testing::Environment {
public:
    static Users* the;
    void SetUp() override {
        the = this;
        char t[] = "/tmp/qvup-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        scratch = t;
        chmod(scratch.c_str(), 0755);
        for (const char* tag : {"a", "b"}) {
            User u;
            u.name = "qvp" + std::to_string(getpid() % 1000000) + tag;
            u.home = scratch + "/home_" + tag;
            const std::vector<std::string> cmd{"useradd", "-m", "-d", u.home, "-s", "/bin/sh", u.name};
            // Other tests may hold the password files' lock for a moment.
            int rc = -1;
            for (int attempt = 0; attempt < 50 && rc != 0; ++attempt) {
                rc = qvtest::runProgram(cmd, true);
                if (rc != 0) usleep(100000);
            }
            ASSERT_EQ(0, rc) << "useradd " << u.name;
            made.push_back(u.name);
            struct passwd* pw = getpwnam(u.name.c_str());
            ASSERT_NE(pw, nullptr);
            u.uid = pw->pw_uid;
            u.gid = pw->pw_gid;
            users.push_back(u);
        }
        std::ofstream(scratch + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << scratch << "/Quarv_config\n";
#ifdef QV_QVUSERPROXY
        const std::string bin = std::filesystem::path(QV_QVUSERPROXY).parent_path().string();
#else
        const std::string bin = scratch;
#endif
        std::filesystem::create_directory(scratch + "/comm");
        chmod((scratch + "/comm").c_str(), 0755);
        std::ofstream(scratch + "/Quarv_config") << "BIN = " << bin << "\nCOMM = " << scratch << "/comm\nADMIN_FILE = " << scratch
                                                 << "/Quarv_admin\nUSERPROXY_DEBUG = 0x20000\n";
        std::ofstream(scratch + "/Quarv_admin") << "qv_cluster: type = cluster\n";
        for (const char* f : {"/Quarv.cfg", "/Quarv_config", "/Quarv_admin"}) chmod((scratch + f).c_str(), 0644);
        setenv("QV_MASTER_CFG", (scratch + "/Quarv.cfg").c_str(), 1);
    }
    void TearDown() override {
        for (const std::string& n : made) (void)qvtest::runProgram({"userdel", "-r", n}, true);
        std::filesystem::remove_all(scratch);
    }
    std::string scratch;
    std::vector<User> users;
    std::vector<std::string> made;
};
inline Users* Users::the = nullptr;

}  // namespace uptest
