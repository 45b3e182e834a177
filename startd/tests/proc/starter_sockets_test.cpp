// The startd and a real starter (the stand-in) on the starter's two sockets:
// the hand-over of a user process's connection (76, 130, 167, 241) with the
// owner check, the rejection told to the starter (and finished by the startd
// after the fourth failure), and the ping after a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../RecordingStep.h"
#include "../UnixClient.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDispatcher.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "startd/PassOpenSocketCommand.h"
#include "startd/SpawnMpichParallelTaskInboundTransaction.h"
#include "startd/SpawnParallelTaskManagerInboundTransaction.h"
#include "startd/SpawnSSHDInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StarterProcess.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;
using namespace unixclient;

namespace {

// Polls f up to 2000 times with a 10 ms pause after each failure, so a condition that never holds
// fails after at least 20 seconds. f runs again on every round, so it must tolerate being
// repeated.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A missing file gives an empty string, not an error, so a caller can poll a log that the starter
// has not created yet.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The count includes the descriptor that the directory iterator itself holds on /proc/self/fd.
// Only the comparison of two counts is meaningful, since that extra one is in both.
int openDescriptors() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Kept at namespace scope because the lambdas that build paths from it are stored in plain
// function pointers such as communicationDirectorySource, which allow no capture.
std::string root_;

// Each test gets its own directory tree, configuration and starter table. The hooks and retry
// delays changed here are process-wide, so SetUp saves those that TearDown puts back.
class StarterSockets : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        StartdStep::install();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/qvss_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        for (const char* dir : {"c", "x", "log"}) fs::create_directories(root_ + "/" + dir);
        // The user process of the tests reaches the startd's socket.
        fs::permissions(root_, fs::perms::all);
        std::ofstream(root_ + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root_ << "/Quarv_config\n";
        std::ofstream(root_ + "/Quarv_config") << "ADMIN_FILE = " << root_ << "/Quarv_admin\nEXECUTE_DIR = " << root_
                                               << "/x\nSTARTER_LOG = " << root_ << "/log/StarterLog\n";
        std::ofstream(root_ + "/Quarv_admin") << "";
        setenv("QV_MASTER_CFG", (root_ + "/Quarv.cfg").c_str(), 1);
        StarterProcess::starterProgram = [] { return string(QV_STARTER_PROGRAM); };
        StarterProcess::commDirectory = [] { return string((root_ + "/c").c_str()); };
        saved_source = QvNetProcess::communicationDirectorySource;
        QvNetProcess::communicationDirectorySource = [] { return string((root_ + "/c").c_str()); };
        saved_base = MachineQueue::retry_base_ms.load();
        saved_max = MachineQueue::retry_max_ms.load();
        // With delays of 5 to 20 ms the repeated deliveries of a rejection finish well within the
        // time that eventually() allows.
        MachineQueue::retry_base_ms = 5;
        MachineQueue::retry_max_ms = 20;
        // The table keeps a pointer to the fixture's slots member, which TearDown has to take
        // back.
        d.Starters.setSlots(&slots);
        slots.max_starters = 8;
        d.execute_dir.sleep_ms = [](int) {};
    }
    void TearDown() override {
        for (int pid : pids) kill(pid, SIGKILL);
        // (Without tracking an ended starter's pid is not kept: a reaped one
        // is simply gone.)
        EXPECT_TRUE(eventually([&] {
            // Signal 0 delivers nothing and only probes the pid. It still succeeds for a zombie,
            // so ESRCH for every pid means that each starter has both ended and been reaped.
            for (int pid : pids)
                if (kill(pid, 0) == 0 || errno != ESRCH) return false;
            return true;
        }));
        // The entries leave the table before held.clear() destroys the holders of their steps,
        // otherwise the table would be left with pointers to steps that are gone.
        for (auto& h : held) d.Starters.removeEntry(h->step);
        held.clear();
        // Members are destroyed in reverse order of declaration, so slots goes before d. Without
        // this reset the table in d would still point at slots while d is being destroyed.
        d.Starters.setSlots(nullptr);
        MachineQueue::retry_base_ms = saved_base;
        MachineQueue::retry_max_ms = saved_max;
        QvNetProcess::communicationDirectorySource = saved_source;
        // The environment outlives the fixture, so a script left set here would also apply to
        // starters of later tests.
        unsetenv("QV_STARTER_SCRIPT");
        fs::remove_all(root_);
    }
    // Call this before startStep() for the starter that is to follow the script, as the tests do.
    // A second call overwrites the same file, and the variable stays set until TearDown.
    void script(const std::string& lines) {
        std::ofstream(root_ + "/script") << lines;
        setenv("QV_STARTER_SCRIPT", (root_ + "/script").c_str(), 1);
    }
    // A step in the table whose starter is a step-form stand-in.
    StartdStep* startStep(const std::string& id) {
        auto h = std::make_unique<HeldStep>(&log, id.c_str());
        auto* p = new StarterProcess;
        const int pid = p->exec_starter(string(id.c_str()));
        EXPECT_GT(pid, 1);
        p->release();
        pids.push_back(pid);
        h->step->pid(pid);
        EXPECT_EQ(1, d.Starters.addEntry(h->step));
        // The starter runs as a separate process, so a test may only use its sockets once it has
        // logged that it is listening.
        EXPECT_TRUE(eventually([&] { return slurp(piece(pid)).find("listening") != std::string::npos; }));
        h->step->real_pass = true;
        // The pointer is taken before h is moved from. It stays good when held grows, because the
        // vector moves the unique_ptr and not the HeldStep behind it.
        StartdStep* s = h->step;
        held.push_back(std::move(h));
        return s;
    }
    // The starter's log carries its pid in the name: pid 4711 writes to log/StarterLog.4711 under
    // root_. Every starter can thus be checked apart from the others.
    static std::string piece(int pid) { return root_ + "/log/StarterLog." + std::to_string(pid); }

    Startd d{1};
    StarterSlots slots{"nodeS"};
    CallLog log;
    std::vector<std::unique_ptr<HeldStep>> held;
    std::vector<int> pids;
    string (*saved_source)() = nullptr;
    int saved_base = 0, saved_max = 0;
};

// Serves connections on path as the startd's command table does, for the
// four hand-over commands; one connection per serve() call.
class HandOverServer {
public:
    explicit HandOverServer(const std::string& path) : path_(path), table_(256) {
        table_.initCmd(PassOpenSocketCmd, "PassOpenSocketStartd", CommandDriver<PassOpenSocketCommand>::run);
        table_.initCmd(SpawnParallelTaskManagerCmd, "SpawnParallelTaskManager",
                       CommandDriver<SpawnParallelTaskManagerInboundTransaction>::run);
        table_.initCmd(SpawnMpichParallelTaskCmd, "SpawnMpichParallelTaskCmd",
                       CommandDriver<SpawnMpichParallelTaskInboundTransaction>::run);
        table_.initCmd(SpawnSSHDCmd, "SpawnSSHDCmd", CommandDriver<SpawnSSHDInboundTransaction>::run);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The structure starts zeroed and at most one byte less than the size of sun_path is
        // copied, so the path is always terminated.
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        // A constructor cannot use ASSERT, so the outcome is kept for ok(). Listening already
        // starts here, so a client may connect before the serving thread reaches accept4: the
        // connection waits in the backlog.
        ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener_, 4) == 0;
        // Connecting to a Unix socket needs write permission on its file, and some clients run
        // under a uid other than the one that created it.
        chmod(path.c_str(), 0777);
    }
    // The thread uses listener_ and must be joined before it is closed; destroying a joinable
    // std::thread would also end the process. The unlink frees the path, since bind fails on an
    // existing name.
    ~HandOverServer() {
        if (thread_.joinable()) thread_.join();
        close(listener_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // Each call must be paired with finish() before the next one: assigning to a thread_ that is
    // still joinable terminates the process.
    void serveOne() {
        thread_ = std::thread([this] {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ConnectionStream s(new FileDesc(fd), 20);
            // The identity of the connecting process is taken before the command is served, since
            // the owner check needs to know who is asking.
            s.takePeerCredentials();
            end_ = CommandDispatcher::serve(s, nullptr, table_, nullptr);
        });
    }
    // The join makes the plain member end_ readable without a lock. It also means the
    // ConnectionStream has been destroyed, so descriptors can be counted afterwards.
    CommandDispatcher::ConnectionEnd finish() {
        thread_.join();
        return end_;
    }

private:
    std::string path_;
    CommandTable table_;
    int listener_ = -1;
    bool ok_ = false;
    std::thread thread_;
    CommandDispatcher::ConnectionEnd end_ = CommandDispatcher::BAD_HEADER;
};

TEST_F(StarterSockets, AUserConnectionIsHandedToTheStarterOfItsOwnersStep) {
    // Two different unprivileged ids: the step belongs to the first, so a client running as the
    // second is neither its owner nor root.
    const uid_t owner = 65534, other = 65533;
    StartdStep* s = startStep("h.5.0");
    s->uid(owner);
    const int pid = s->pid();
    HandOverServer server(root_ + "/startd_sock");
    ASSERT_TRUE(server.ok());
    const std::string sock = root_ + "/startd_sock";
    struct Case {
        const char* who;
        int command;
        uid_t as;  // 0: root, in this process
        std::string step;
        std::vector<int> ints;
        bool handed_over;
    };
    // The ints are the startd's own answers. Command 76 sends 1 first in every case, and a refusal
    // adds -8, giving {1, -8}. The other three commands send nothing before a hand-over and only
    // -8 on refusal.
    const std::vector<Case> cases = {
        {"76 from the owner", PassOpenSocketCmd, owner, "h.5.0", {1}, true},
        {"130 from the owner", SpawnParallelTaskManagerCmd, owner, "h.5.0", {}, true},
        {"167 from root", SpawnMpichParallelTaskCmd, 0, "h.5.0", {}, true},
        {"241 from the owner", SpawnSSHDCmd, owner, "h.5.0", {}, true},
        {"76 from another user", PassOpenSocketCmd, other, "h.5.0", {1, -8}, false},
        {"241 from another user", SpawnSSHDCmd, other, "h.5.0", {-8}, false},
        {"130 for an unknown step", SpawnParallelTaskManagerCmd, owner, "h.9.0", {-8}, false},
        {"76 for an unknown step", PassOpenSocketCmd, 0, "h.9.0", {1, -8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        // Both baselines are taken anew for each case, because earlier successful cases have
        // already added lines to the log of the one shared starter.
        const int before = openDescriptors();
        const std::string log_before = slurp(piece(pid));
        server.serveOne();
        const int answers = static_cast<int>(c.ints.size());
        Seen seen = c.as == 0 ? talk(sock, c.command, c.step, answers) : talkAs(c.as, sock, c.command, c.step, answers);
        const CommandDispatcher::ConnectionEnd end = server.finish();
        EXPECT_EQ(seen.ints, c.ints);
        // For the first case and pid 4711 this is "starter 4711: command 76 for step h.5.0". It
        // shows that the command number reached the starter along with the connection.
        const std::string line =
            "starter " + std::to_string(pid) + ": command " + std::to_string(c.command) + " for step h.5.0\n";
        if (c.handed_over) {
            // The line the starter wrote through the passed connection.
            EXPECT_EQ(seen.rest, line);
            EXPECT_EQ(end, CommandDispatcher::HANDED_OVER);
        } else {
            EXPECT_EQ(seen.rest, "");
            EXPECT_EQ(end, CommandDispatcher::PEER_CLOSED);
            EXPECT_EQ(slurp(piece(pid)), log_before);  // nothing was passed
        }
        // The passed descriptor is not left open in the startd.
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(StarterSockets, AStarterWithoutItsDescriptorSocketGetsNothingAndTheDescriptorIsClosed) {
    StartdStep* s = startStep("h.6.0");
    s->uid(0);
    // This removes only the name in the file system. The starter goes on running, but a connect by
    // path now fails.
    fs::remove(root_ + "/c/." + std::to_string(s->pid()) + "_pos_sun");
    HandOverServer server(root_ + "/startd_sock");
    ASSERT_TRUE(server.ok());
    LogCapture cap(D_ALWAYS);
    const int before = openDescriptors();
    server.serveOne();
    Seen seen = talk(root_ + "/startd_sock", PassOpenSocketCmd, "h.6.0", 1);
    // The end value is HANDED_OVER although the starter was never reached, so it does not prove
    // delivery. The user likewise gets the 1 and then end of file.
    EXPECT_EQ(server.finish(), CommandDispatcher::HANDED_OVER);
    EXPECT_EQ(seen.ints, std::vector<int>{1});
    EXPECT_EQ(seen.rest, "");  // the startd closed its copy: the user sees the end
    EXPECT_EQ(openDescriptors(), before);
    const std::string text = cap.take();
    // Both messages are matched only up to the errno value, so the test does not depend on which
    // error the failed connect gives.
    EXPECT_NE(std::string::npos, text.find("STARTD_INIT: Job h.6.0 can't contact starter, errno = "));
    EXPECT_NE(std::string::npos, text.find("PASS_OPEN_SOCKET: Job h.6.0 Cannot contact starter. errno = "));
}

TEST_F(StarterSockets, TheStarterIsToldOfARejectionAndEndedWhenItNeverAnswers) {
    const std::string machine = HostResolver::localName().data();
    const std::string message = machine + ": Startd unable to start Starter process.";
    {
        StartdStep* s = startStep("h.7.0");
        held.back()->step->own_status.state(Status::STATE_RUNNING);
        // The qualified name calls StartdStep's own version directly, even where the class of the
        // recording step overrides it.
        s->StartdStep::rejectJob(3, string());
        const int pid = s->pid();
        EXPECT_TRUE(eventually([&] { return slurp(piece(pid)).find("answered 237 with 1") != std::string::npos; }));
        EXPECT_NE(std::string::npos, slurp(piece(pid)).find("reject message: " + message + "\n"));
        // A starter that answers 237 is left to act on the rejection itself: the startd neither
        // changes the step's status nor ends the process.
        EXPECT_EQ(held.back()->step->own_status.state(), Status::STATE_RUNNING);
        EXPECT_EQ(0, kill(pid, 0));
    }
    script("answer 237 close\n");
    StartdStep* s = startStep("h.8.0");
    RecordingStep* r = held.back()->step;
    r->own_status.state(Status::STATE_RUNNING);
    // Empties the call log, so that a processStatus found later comes from this rejection and not
    // from the set-up.
    log.take();
    LogCapture cap(D_ALWAYS);
    s->StartdStep::rejectJob(3, string());
    const int pid = s->pid();
    // Four tries, then SIGTERM: the stand-in logs the signal and ends.
    // The rejection changes the status under the step's lock.
    auto rejected = [r] {
        r->lock();
        const bool done = r->own_status.state() == Status::STATE_REJECTED;
        r->unlock();
        return done;
    };
    EXPECT_TRUE(eventually(rejected));
    EXPECT_TRUE(eventually([&] { return slurp(piece(pid)).find("SIGNAL 15 ") != std::string::npos; }));
    // Read only after the SIGNAL line has appeared. The tries come before the signal, so their
    // number is final by now.
    const std::string starter_log = slurp(piece(pid));
    size_t tries = 0;
    for (size_t at = starter_log.find("closing instead of answering 237"); at != std::string::npos;
         at = starter_log.find("closing instead of answering 237", at + 1))
        ++tries;
    EXPECT_EQ(tries, 4u);
    int cursor = 0;
    // The text is copied into a std::string while the lock is held, so the pointer from
    // firstMessage is not used after unlock.
    r->lock();
    const string* msg = r->own_status.firstMessage(cursor);
    const std::string first = msg != nullptr ? msg->data() : "(none)";
    r->unlock();
    EXPECT_EQ(first, message);
    EXPECT_NE(std::string::npos,
              cap.text().find("kill_starter: Sending signal 15 to starter " + std::to_string(pid) + ".\n"));
    EXPECT_TRUE(eventually([&] {
        // Every poll takes what has been logged since the last one. Nothing is missed by that,
        // because the first processStatus ends the polling.
        for (const auto& c : log.take())
            if (c == "processStatus") return true;
        return false;
    }));
}

TEST_F(StarterSockets, ThePingOfARebuiltStepAsksForItsStatusOrItsRecovery) {
    StartdStep* s = startStep("h.10.0");
    log.take();
    s->StartdStep::queueDeferredStatus();  // returns once the ping has run
    // The stand-in logs its answer after it sent it.
    EXPECT_TRUE(eventually([&] { return slurp(piece(s->pid())).find("answered 75 with 1") != std::string::npos; }));
    // The whole list is compared, so an extra call, such as a recovery after a successful ping,
    // would fail the test as well.
    std::vector<std::string> calls = log.take();
    // Collected under the children-status lock, then processed.
    EXPECT_EQ(calls, (std::vector<std::string>{"reCollectHierStatus [hstatus]", "processStatus"}));

    script("answer 75 close\n");
    StartdStep* gone = startStep("h.11.0");
    log.take();
    gone->StartdStep::queueDeferredStatus();
    EXPECT_TRUE(eventually(
        [&] { return slurp(piece(gone->pid())).find("closing instead of answering 75") != std::string::npos; }));
    // Never retried: one ping, then the recovery.
    calls = log.take();
    // No waiting is needed for the calls, since queueDeferredStatus returns only after the ping
    // has run. A processStatus here would mean that the closed connection was taken for an answer.
    EXPECT_EQ(calls, (std::vector<std::string>{"recover_starter [step]"}));

    // A starter that keeps silent is taken for gone once the stream times out.
    const int saved = NetRecordStream::timeout_interval;
    // The interval is static and so shared by other streams. It is lowered to keep the wait for
    // the silent starter short, and restored as soon as the ping has returned, ahead of the
    // checks.
    NetRecordStream::timeout_interval = 1;
    script("answer 75 silence\n");
    StartdStep* mute = startStep("h.12.0");
    log.take();
    mute->StartdStep::queueDeferredStatus();
    NetRecordStream::timeout_interval = saved;
    EXPECT_TRUE(
        eventually([&] { return slurp(piece(mute->pid())).find("not answering 75") != std::string::npos; }));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"recover_starter [step]"}));
}

}  // namespace
