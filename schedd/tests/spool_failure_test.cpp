// Spool failure at run time, with a real fault: the daemon object runs in a
// child as an unprivileged user, the spool database stops taking writes and
// the spool directory is made unwritable; the repair undoes both. Mails go
// through the local mailer to the mail drop.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "FaultVfs.h"
#include "SpoolFixtures.h"
#include "fwork/LocalMailer.h"
#include "fwork/MachineQueue.h"

using namespace scheddtest;

namespace {

constexpr uid_t TestUser = 65534;
constexpr gid_t TestGroup = 65534;

struct DrainingDaemon : SpoolDaemon {
    std::atomic<int> selfDrains{0}, adminDrains{0}, resumes{0};
    using SpoolDaemon::SpoolDaemon;
    void drainCommand(bool fromSpoolError) override {
        ++(fromSpoolError ? selfDrains : adminDrains);
        spool().drainedBeforeSpoolError(!fromSpoolError);
        scheddState(scheddDrained);
    }
    void resumeCommand() override {
        ++resumes;
        spool().drainedBeforeSpoolError(false);
        scheddState(scheddRunning);
    }
};

// The subjects of the mails in the drop, oldest first.
std::vector<std::string> subjects(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string& n : names) {
        std::ifstream in(dir + "/" + n);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Subject: ", 0) == 0) out.push_back(line.substr(9));
    }
    return out;
}

int failures = 0;
#define CHILD_CHECK(cond)                                                             \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

// Runs in the child, as the test user.
int scenario(const std::string& spool, const std::string& mail, const std::string& maildrop) {
    FaultVfs::install();
    LocalMailer::setDeliveryProgram(maildrop.c_str());
    setenv("QV_MAILDROP_DIR", mail.c_str(), 1);
    DrainingDaemon d(spool);
    d.spool().administrators({"qvadmin", "qvops"});
    d.spool().machineName("spoolnode");
    MachineQueue* local = new MachineQueue();
    d.spool().localQueue(local);
    local->rel_ref("test");
    CHILD_CHECK(d.createQueues() == 0);
    RkJob* job = makeJob(1, 1);
    auto fault = [&](bool on) {
        FaultVfs::failing() = on;
        chmod(spool.c_str(), on ? 0500 : 0700);
    };
    auto settle = [&] { local->drain(); };
    auto failStore = [&] { CHILD_CHECK(d.spool().jobQueue()->store(*job) < 0); };

    // Two errors in a row: one mail, one drain; the repair mails and resumes.
    fault(true);
    failStore();
    failStore();
    settle();
    CHILD_CHECK(d.selfDrains == 1);
    CHILD_CHECK(subjects(mail) == std::vector<std::string>{"Quarvel Problem"});
    CHILD_CHECK(d.spool().spoolError());
    d.checkSpool();  // still broken: nothing
    settle();
    CHILD_CHECK(d.resumes == 0 && subjects(mail).size() == 1);
    fault(false);
    CHILD_CHECK(d.spool().jobQueue()->store(*job) == 0);
    d.checkSpool();
    settle();
    CHILD_CHECK(!d.spool().spoolError());
    CHILD_CHECK(d.resumes == 1 && d.scheddState() == scheddRunning);
    CHILD_CHECK((subjects(mail) == std::vector<std::string>{"Quarvel Problem", "Quarvel Recovery"}));

    // An error while the directory can still be written: logged only.
    FaultVfs::failing() = true;
    failStore();
    FaultVfs::failing() = false;
    settle();
    CHILD_CHECK(d.selfDrains == 1 && subjects(mail).size() == 2 && !d.spool().spoolError());

    // An administrator drain first: no mail now, none at the repair.
    d.drainCommand(false);
    fault(true);
    failStore();
    settle();
    fault(false);
    d.checkSpool();
    settle();
    CHILD_CHECK(d.selfDrains == 1 && d.resumes == 1 && subjects(mail).size() == 2);
    CHILD_CHECK(d.scheddState() == scheddDrained);
    d.resumeCommand();

    // Failure, administrator drain, repair: recovery mail, stays drained.
    fault(true);
    failStore();
    settle();
    CHILD_CHECK(d.selfDrains == 2 && subjects(mail).size() == 3);
    d.drainCommand(false);
    fault(false);
    d.checkSpool();
    settle();
    CHILD_CHECK(subjects(mail).size() == 4 && subjects(mail)[3] == "Quarvel Recovery");
    CHILD_CHECK(d.resumes == 2 && d.scheddState() == scheddDrained);
    d.resumeCommand();

    // Failure, manual resume, repair: recovery mail, no second resume.
    fault(true);
    failStore();
    settle();
    CHILD_CHECK(d.selfDrains == 3 && subjects(mail).size() == 5);
    d.resumeCommand();
    const int resumed = d.resumes;
    fault(false);
    d.checkSpool();
    settle();
    CHILD_CHECK(subjects(mail).size() == 6 && d.resumes == resumed);

    // The failure mail names the function, the machine and the spool.
    std::string all;
    if (DIR* dd = opendir(mail.c_str())) {
        while (dirent* e = readdir(dd)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(mail + "/" + e->d_name);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        closedir(dd);
    }
    CHILD_CHECK(all.find("To: qvadmin qvops") != std::string::npos);
    CHILD_CHECK(all.find("2539-780 An error occurred in the function JobQueue::store on spoolnode") !=
                std::string::npos);
    CHILD_CHECK(all.find("Cannot access the Quarvel spool file system, " + spool + ", on machine spoolnode.") !=
                std::string::npos);
    CHILD_CHECK(all.find("can be accessed again. This Quarv_schedd daemon will be resumed.") != std::string::npos);
    job->rel_ref("test");
    return failures == 0 ? 0 : 1;
}

}  // namespace

TEST(SpoolFailure, SelfDrainAndResumeAsAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become the unprivileged test user";
    SpoolDir root;
    const std::string spool = root.file("spool"), mail = root.file("mail");
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(mail.c_str(), 0700), 0);
    ASSERT_EQ(chown(spool.c_str(), TestUser, TestGroup), 0);
    ASSERT_EQ(chown(mail.c_str(), TestUser, TestGroup), 0);
    ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
    // The build tree may sit under a directory the test user cannot enter.
    const std::string maildrop = root.file("qvmaildrop");
    std::filesystem::copy_file(QV_MAILDROP_PROGRAM, maildrop);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(TestGroup) != 0 || setuid(TestUser) != 0) _exit(77);
        // A user that can still write where it may not cannot show the fault.
        if (access("/", W_OK) == 0) _exit(77);
        _exit(scenario(spool, mail, maildrop));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as uid 65534 here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
