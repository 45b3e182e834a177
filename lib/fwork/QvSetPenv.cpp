#include "fwork/QvSetPenv.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool alreadyUser(uid_t uid, gid_t gid) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
    return ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid;
}

bool becomeUser(const char* name, uid_t uid, gid_t gid) {
    if (alreadyUser(uid, gid)) return setuid(0) != 0 || uid == 0;
    if (setresgid(gid, gid, gid) != 0 || initgroups(name, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    return alreadyUser(uid, gid) && setuid(0) != 0;
}

void put(std::vector<std::string>& env, const std::string& entry) {
    const std::string::size_type eq = entry.find('=');
    const std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
    for (std::string& e : env)
        if (e.compare(0, name.size(), name) == 0) {
            e = entry;
            return;
        }
    env.push_back(entry);
}

}  // namespace

int qvsetpenv(const char* user, struct passwd* pw, int mode, char** envp, char** argv) {
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (pw == nullptr && user != nullptr) pw = getpwnam(user);
    if (pw == nullptr && (mode & 9) != 0) {
        errno = ENOENT;
        return -1;
    }
    std::vector<std::string> env;
    if (mode & 8) {
        char** e = envp;
        if (e != nullptr && *e != nullptr && std::strcmp(*e, "USRENVIRON:") == 0) {
            const char* shell = pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
            env.push_back(std::string("HOME=") + (pw->pw_dir != nullptr ? pw->pw_dir : "/"));
            env.push_back(std::string("USER=") + pw->pw_name);
            env.push_back(std::string("LOGNAME=") + pw->pw_name);
            env.push_back(std::string("SHELL=") + shell);
            env.push_back("PATH=/usr/bin:/bin");
            ++e;
        }
        for (; e != nullptr && *e != nullptr; ++e) put(env, *e);
    }
    // The identity last: the look-ups above may need files only root reads.
    if ((mode & 1) && !becomeUser(pw->pw_name, pw->pw_uid, pw->pw_gid)) {
        errno = EPERM;
        return -1;
    }
    if ((mode & 8) == 0) return execv(argv[0], argv);
    std::vector<char*> envv;
    for (std::string& s : env) envv.push_back(s.data());
    envv.push_back(nullptr);
    return execve(argv[0], argv, envv.data());
}
