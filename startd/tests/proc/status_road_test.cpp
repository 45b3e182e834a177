// The status road of one step: the starter stand-in reports READY, RUNNING,
// its tasks' end and COMPLETED over the startd's Unix socket; a peer playing
// the schedd's status port records each 63. Afterwards the step is out of
// the table, its files are in the terminated directory and the counts are 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/CommandDispatcher.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "job/DispatchUsage.h"
#include "job/StatusFile.h"
#include "job/UsageFile.h"
#include "sdo/stream/FileDesc.h"
#include "standins/peer/Peer.h"
#include "startd/Startd.h"
#include "startd/tests/StatusStep.h"
#include "startd/tests/proc/UnixServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that can't be opened yields an empty string and no exception, so a starter that wrote no
// log fails the searches below instead of stopping the test.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The condition is tested before the clock, so one that already holds returns true whatever the
// limit. It polls every 5 ms and throws nothing on timeout: the caller has to check the result.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int initWith(Startd& s, std::vector<std::string> words) {
    words.insert(words.begin(), "/opt/quarv/bin/Quarv_startd");
    std::vector<char*> argv;
    // The pointers are taken after the insert, which may move the strings. They point into words,
    // which lives as long as the call to initialize(). The closing null is not counted: for {"-f"}
    // argc is 2 and argv has three entries.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return s.initialize(static_cast<int>(words.size()), argv.data());
}

TEST(StatusRoad, StarterStatusesReachTheScheddAndTheStepEnds) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qvsr_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    for (const char* sub : {"c", "x/terminated", "log"}) fs::create_directories(root + "/" + sub);
    // Each of these streams is a temporary, closed and flushed at the end of its statement, so the
    // files are complete before the startd or the starter reads them.
    std::ofstream(root + "/hosts") << "127.0.0.85 node85\n127.0.0.86 schedd86\n";
    std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
    std::ofstream(root + "/Quarv_config") << "ADMIN_FILE = " << root << "/Quarv_admin\nEXECUTE_DIR = " << root
                                          << "/x\nSTARTER_LOG = " << root << "/log/StarterLog\n";
    std::ofstream(root + "/Quarv_admin") << "";
    std::ofstream(root + "/script") << "status READY 50\nstatus RUNNING 50\ntasks_ended 50\nstatus COMPLETED 50\n"
                                       "exit 0 50\n";
    setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
    HostResolver::setLocalName("node85");
    {
        // The inner block ends the startd, the peer and the server before the hosts file, the
        // local name and the directory tree are taken away below.
        Startd d(1);
        ASSERT_EQ(initWith(d, {"-f"}), 0);
        d.execute_dir.setExecuteDir(string((root + "/x").c_str()));
        QvMachine::get_machine("node85")->setVersion(238);
        QvMachine::get_machine("schedd86")->setVersion(238);

        Peer schedd;
        // The answers are set before the peer listens, so no request can come in while its command
        // has no handler.
        schedd.on(JobStatusCmd, [](Exchange& x) { x.answer(1); });
        // The schedd acknowledges accounting updates (60) too.
        schedd.on(AcctUpdateCmd, [](Exchange& x) { x.answer(1); });
        const int port = schedd.listenTcp("127.0.0.86");
        ASSERT_GT(port, 0);
        QvMachine::schedd_status_port = port;
        UnixServer server(root + "/c/startd_unix_stream", *d.commandTable());
        ASSERT_TRUE(server.ok);

        HeldStatusStep h("schedd86.4.0", "node85", "schedd86");
        h.step->setAcctingBits(Step::ACCTING_ON);
        h.step->taskcount(1);
        // The status and usage files are made directly in x. The checks at the end look for them
        // under x/terminated, so both have to exist before the starter runs.
        auto* sf = new StatusFile(h.step->id(), string((root + "/x").c_str()));
        ASSERT_EQ(sf->create(), 0);
        h.step->statusFile(sf);
        auto* usage = new DispatchUsage;
        h.step->dispatchUsage(usage);
        auto* uf = new UsageFile(string((root + "/x").c_str()), h.step->id());
        usage->usageFile(uf);
        ASSERT_EQ(uf->fileWrite(), 0);
        h.states(Status::STATE_IDLE, Status::STATE_PENDING);
        // The test makes by hand the table entry and the active count of a running starter. The
        // step's end has to take both back, which the zeros near the end check.
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        d.Starters.incrShutdownActiveCount();
        EXPECT_EQ(d.Starters.slots().startersInUse(), 1);

        const std::string comm = root + "/c";
        const std::string script = root + "/script";
        std::vector<std::string> words{QV_STARTER_PROGRAM, "Quarv_sta", "-p", "239", "-s", "schedd86.4.0", "-c", comm};
        std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/Quarv.cfg", "QV_STARTER_SCRIPT=" + script,
                                     "PATH=/usr/bin:/bin"};
        // Both arrays are built before the fork, so the child has nothing to allocate: in a
        // process with threads, a lock held by another thread at the fork would stay locked in the
        // child.
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The starter may report before fork() has even returned here. Holding the step's lock
        // until its pid is stored keeps code that takes the lock from seeing the step without it.
        h.step->lock();
        pid_t pid = fork();
        if (pid == 0) {
            execve(argv[0], argv.data(), envp.data());
            // _exit skips the parent's exit handlers and buffered output, copied by the fork. A
            // failed exec shows as status 127, which the check for exit 0 refuses.
            _exit(127);
        }
        h.step->pid(pid);
        h.step->unlock();

        std::vector<Status::state_code> seen;
        Rusage job, starter;
        // Three reports are expected from four script lines that send something: tasks_ended goes
        // to the startd but brings no report to the schedd, so its answer is looked up in the
        // starter's log instead.
        for (int i = 0; i < 3; ++i) {
            auto got = schedd.next(JobStatusCmd, 30000);
            ASSERT_TRUE(got) << i;
            // The low byte of the route, 0x3F, is the 63 of the status command.
            EXPECT_EQ(got->route, 0x4200003Fu);
            BodyReader b = got->reader();
            EXPECT_EQ(b.readString(), "schedd86.4.0");
            b.readInt();
            EXPECT_EQ(b.readInt(), 238);
            EXPECT_EQ(b.readInt(), 1);
            Status st;
            ASSERT_TRUE(b.read([&](QvStream& s) { return st.routeFastPath(s) != 0; }));
            seen.push_back(st.state());
            // The two usages follow the status just when it is terminated, in the order job, then
            // starter. Reading them in that case alone lets atEnd() prove for all three bodies
            // that nothing is missing or left over.
            if (st.isTerminated()) {
                ASSERT_TRUE(b.read([&](QvStream& s) { return job.routeFastPath(s) && starter.routeFastPath(s); }));
            }
            EXPECT_TRUE(b.atEnd());
        }
        EXPECT_EQ(seen, (std::vector<Status::state_code>{Status::STATE_READY, Status::STATE_RUNNING,
                                                          Status::STATE_COMPLETED}));
        int st = 0;
        // The log's name ends in the pid, and it is read after the starter has been reaped, when
        // nothing more can be added to it.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        const std::string log = slurp(root + "/log/StarterLog." + std::to_string(pid));
        EXPECT_NE(log.find("sent status READY, answer 1"), std::string::npos) << log;
        EXPECT_NE(log.find("sent tasks_ended, answer 1"), std::string::npos) << log;
        EXPECT_NE(log.find("sent status COMPLETED, answer 1"), std::string::npos) << log;

        // The schedd can have COMPLETED in hand while the startd is still putting the step away.
        // The drop to one reference marks the end of that work; the checks after it read the
        // table, files and counts once, without waiting.
        EXPECT_TRUE(waitFor([&] { return h.job->display_ref() == 1; }));
        EXPECT_EQ(d.Starters.getEntry(string("schedd86.4.0")), nullptr);
        EXPECT_TRUE(fs::exists(root + "/x/terminated/job_status.schedd86.4.0"));
        EXPECT_TRUE(fs::exists(root + "/x/terminated/job_usage.schedd86.4.0"));
        EXPECT_FALSE(fs::exists(root + "/x/job_status.schedd86.4.0"));
        EXPECT_EQ(d.Starters.shutdownActiveCount(), 0);
        EXPECT_EQ(d.Starters.slots().startersInUse(), 0);
        EXPECT_EQ(d.jobCount(Status::STATE_COMPLETED), 1);
        EXPECT_TRUE(schedd.waitForCount(3));
        EXPECT_EQ(schedd.received().size(), 3u);
        h.release();
        // The port is static and would outlive this test, as would the local name and the
        // environment variable reset below.
        QvMachine::schedd_status_port = -1;
    }
    HostResolver::setLocalName(nullptr);
    unsetenv("QV_HOSTS_FILE");
    fs::remove_all(root);
}

}  // namespace
