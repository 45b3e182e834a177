// The identity steps of a credential: filled from this host's databases,
// checked against the local entry, and taken in a child of the test (the
// tests run as root), with a step failing through the test hook.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "job/Credential.h"

namespace {

// The error texts expected further down spell this uid out as "uid 65534", so the constant and
// those strings have to change together.
constexpr uid_t Nobody = 65534;

TEST(CredentialIdentity, FilledFromTheLocalDatabases) {
    const struct passwd* pw = getpwuid(Nobody);
    ASSERT_NE(nullptr, pw);
    // getpwuid may reuse its static storage at the next lookup, so the name and the home directory
    // are copied before getCredentials runs.
    const std::string name = pw->pw_name, home = pw->pw_dir;
    const struct group* gr = getgrgid(pw->pw_gid);
    Credential c;
    EXPECT_EQ(0, c.getCredentials(string(name.c_str())));
    EXPECT_EQ(Nobody, c.uid());
    EXPECT_EQ(pw->pw_gid, c.gid());
    // A gid without a group entry is no error: the group name is then expected to be empty.
    EXPECT_EQ(gr ? std::string(gr->gr_name) : std::string(), c.groupName().data());
    EXPECT_EQ(home, c.homeDir().data());
    // Masking with the literal 0x2000 also pins the bit that the flag occupies.
    EXPECT_EQ(Credential::FromLocalDatabases, c.flags() & 0x2000);
    Credential unknown;
    // An unknown user gives 1, not -1, and leaves the flags at 0.
    EXPECT_EQ(1, unknown.getCredentials(string("qv_no_such_user_here")));
    EXPECT_EQ(0, unknown.flags());
}

TEST(CredentialIdentity, TheCredentialMustBeTheLocalUsersAndNotRoot) {
    const std::string name = getpwuid(Nobody)->pw_name;
    const gid_t gid = getpwuid(Nobody)->pw_gid;
    struct Case {
        std::string name;
        uid_t uid;
        gid_t gid;
        int rc;
        std::string error;
    };
    // Rows two and three each change one id against the local entry. The root row may agree with
    // the local entry in full and is still refused.
    const Case cases[] = {
        {name, Nobody, gid, 0, ""},
        {name, 1234, gid, -1, "The credential gives uid 1234 and gid " + std::to_string(gid) + ", but user " + name +
                                  " has uid 65534 and gid " + std::to_string(gid) + " on this host."},
        {name, Nobody, 4321, -1, "but user " + name + " has uid 65534"},
        {"root", 0, 0, -1, "The work is not done as root."},
        {"qv_no_such_user_here", 5000, 5000, -1, "The user qv_no_such_user_here is not known on this host."},
        {"", 5000, 5000, -1, "is not known on this host."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name + " " + std::to_string(k.uid));
        Credential c;
        c.userName(string(k.name.c_str()));
        c.uid(k.uid);
        c.gid(k.gid);
        EXPECT_EQ(k.rc, c.setUserEuid());
        // An empty expected text is found in any string, so for the first row only the return code
        // counts.
        EXPECT_NE(std::string::npos, std::string(c.errorMsg().data()).find(k.error)) << c.errorMsg().data();
    }
}

// The steps in a child; its exit code tells what it saw.
int inChild(const char* failing) {
    // Giving up root cannot be undone inside a process, so a child does it and the test process
    // stays root for the next call. The child leaves through _exit, which skips the exit handlers
    // and buffers it inherited from the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        // The hook captures nothing, so it reads the step name through a static. It is set after
        // the fork and so exists in the child alone.
        static const char* fail = nullptr;
        fail = failing;
        if (fail != nullptr)
            Credential::identityFault = [](const char* step) { return std::string(step) == fail ? EPERM : 0; };
        Credential c;
        // Codes 10 to 15 name the step that failed, 20 to 24 the check that failed once all steps
        // were done.
        if (c.getCredentials(string(getpwuid(Nobody)->pw_name)) != 0) _exit(10);
        if (c.setUserEuid() != 0) _exit(11);
        if (c.setCredentials() != 0) _exit(12);
        if (c.setGroups() != 0) _exit(13);
        // EPERM is 1 on Linux, hence "errno = 1". Code 14 means that the exact message was seen,
        // 15 that the step failed with another one.
        if (c.setProcessCredentials(Credential::SetAllIds) != 0)
            _exit(std::string(c.errorMsg().data()) == "setProcessCredentials failed, errno = 1 [Operation not "
                                                      "permitted]."
                      ? 14
                      : 15);
        uid_t r, e, s;
        gid_t rg, eg, sg;
        // The saved ids count too: a saved uid of 0 would let the process become root again.
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        if (r != Nobody || e != Nobody || s != Nobody) _exit(20);
        if (rg != getpwuid(Nobody)->pw_gid || eg != rg || sg != rg) _exit(21);
        if (setuid(0) == 0) _exit(22);
        char cwd[256] = {};
        // The home directory of nobody does not exist: the work starts in "/".
        if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != "/") _exit(23);
        if (std::string(c.mailMsg().data()).find("cannot be entered") == std::string::npos) _exit(24);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // 100 stands for a child ended by a signal and lies outside the codes used above.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST(CredentialIdentity, TheStepsEndAsTheUserWithNoWayBack) {
    ASSERT_EQ(0u, geteuid()) << "these tests run as root";
    EXPECT_EQ(0, inChild(nullptr));
    // A fault in one step must end the child at that step's code. For "setGroups" 13 also shows
    // that the three steps before it went through.
    EXPECT_EQ(11, inChild("setUserEuid"));
    EXPECT_EQ(12, inChild("setCredentials"));
    EXPECT_EQ(13, inChild("setGroups"));
    EXPECT_EQ(14, inChild("setProcessCredentials"));
}

}  // namespace
