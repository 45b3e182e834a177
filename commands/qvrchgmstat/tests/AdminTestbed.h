#pragma once
// What the administrative commands' program tests share: a scratch
// directory with a hosts file, a cluster secret (the test process speaks as
// a daemon, and so does a command run as root), a configuration the test
// extends, and a run of the built command as a child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "configurator/tests/ProgramRun.h"
#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"

namespace admtest {

class Testbed {
public:
    // program: the built command; name: the program name the messages carry.
    Testbed(std::string program, std::string name) : program_(std::move(program)), name_(std::move(name)) {}

    void setUp() {
        char t[] = "/tmp/qvadm-prog-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        std::ofstream(dir + "/hosts") << "127.0.0.1 node1\n127.0.0.2 node2\n127.0.0.3 node3\n";
        ASSERT_EQ(ClusterSecret::create((dir + "/secret").c_str()), 0);
        ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/secret").c_str()), 0);
        // The child takes the test's environment. Set before any peer's
        // thread starts, which reads it.
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"QV_MASTER_CFG", dir + "/Quarv.cfg"},
                 {"QV_HOSTS_FILE", dir + "/hosts"},
                 {"QV_NODE_NAME", "node1"},
                 {StreamSecurity::SecretFileVariable, dir + "/secret"},
                 {"LANG", "C"}})
            setVar(k, v.c_str());
    }
    void tearDown() {
        for (const auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        StreamSecurity::reset();
        std::filesystem::remove_all(dir);
    }
    void setVar(const std::string& k, const char* v) {
        if (!saved_.count(k)) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (v)
            setenv(k.c_str(), v, 1);
        else
            unsetenv(k.c_str());
    }

    // The configuration: keywords (replacing the defaults of the same name),
    // then extra lines; admin holds the administration file's stanzas.
    void configure(const std::map<std::string, std::string>& keywords, const std::string& extra = "",
                   const std::string& admin = "qv_cluster: type = cluster\nnode1: type = machine\n") {
        std::ofstream(dir + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << dir << "/Quarv_config\n";
        std::map<std::string, std::string> kw = {{"ADMIN_FILE", dir + "/Quarv_admin"}, {"QUARV_ADMIN", "root"}};
        for (const auto& [k, v] : keywords) kw[k] = v;
        std::string text;
        for (const auto& [k, v] : kw) text += k + " = " + v + "\n";
        std::ofstream(dir + "/Quarv_config") << text << extra;
        std::ofstream(dir + "/Quarv_admin") << admin;
    }

    cfgtest::Result run(const std::vector<std::string>& args, uid_t uid = 0,
                        const std::vector<std::string>& env = {}) const {
        return runNamed(program_, args, uid, env);
    }
    // The program run under another path (a link to it).
    cfgtest::Result runNamed(const std::string& path, const std::vector<std::string>& args, uid_t uid = 0,
                             const std::vector<std::string>& env = {}) const {
        std::vector<std::string> words{path};
        words.insert(words.end(), args.begin(), args.end());
        return cfgtest::runAs(uid, words, env, dir, "");
    }

    // The text with the program name in place of its first "%1$s" or "%s".
    std::string named(const char* text) const {
        std::string s(text);
        for (const char* tag : {"%1$s", "%s"})
            if (size_t at = s.find(tag); at != std::string::npos) {
                s.replace(at, std::strlen(tag), name_);
                break;
            }
        return s;
    }

    std::string dir;

private:
    std::string program_, name_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += "[" + a + "]";
    return s;
}

}  // namespace admtest
