// The schedd's side of the user proxy against the real qvuserproxy, run as
// root for a test user, and against scripted children for the faults: the
// identity step, acknowledgements, relays between two objects joined by a
// loopback TCP connection, local copies and deletions, and the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nl_types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/qvuserproxy/tests/ProxyUsers.h"
#include "api/common/JobCommandFile.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "job/Credential.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "util/QvError.h"
#include "schedd/UserProxyProcess.h"
#include "schedd/UserProxyProcessMessages.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/ProcessMgr.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;
using namespace uptest;

namespace {

// Registered while statics are initialised, which is before the tests are run. Google Test owns
// the object and deletes it; the variable exists so that the call has a place at namespace scope.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Users);

// A function and not a constant, so the user list is read when a test asks for it and not during
// static initialisation, when it may not be filled yet.
const User& u1() { return Users::the->users[0]; }
const User& u2() { return Users::the->users[1]; }
std::string host() { return HostResolver::localName().data(); }

// Holds the directory of the latest script. It lives outside the fixture because the
// programDirectory hook captures nothing and reads it when a child is spawned.
std::string scriptDir;
std::string realDir() { return fs::path(QV_QVUSERPROXY).parent_path().string(); }

// Gives each test a job owned by u1, a clean directory that u1 can write to, and the hooks set for
// the real program. The test process is root and the child works as the job's user, so ownership
// of files shows who made them.
class ProxySide : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One process manager serves the whole test program. The check matters because Reparse
        // runs this setup too.
        if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
    void SetUp() override {
        // The hooks are static and keep what the last test put there, such as a script's directory
        // or a timeout of one second. They are therefore set anew before every test.
        UserProxyProcess::programDirectory = [] { return string(realDir().c_str()); };
        UserProxyProcess::clientTimeout = [] { return 30; };
        UserProxyProcess::streamTimeout = [] { return 30; };
        job = new RkJob();
        job->get_ref("test");
        user(u1());
        work = u1().home + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removes what an earlier run of the same test left, since TearDown leaves this directory
        // in place.
        fs::remove_all(work);
        fs::create_directories(work);
        // The directory was made by root. Without the change of owner a child working as u1 could
        // not create its files in it.
        chown(work.c_str(), u1().uid, u1().gid);
    }
    void TearDown() override {
        job->rel_ref("test");
        // A test may write several scripts, one for each row of its table, so all their
        // directories are remembered and removed here.
        for (const std::string& d : scripts) fs::remove_all(d);
    }
    // The default uid of -1 stands for the user's own. Passing another one makes a credential
    // whose name and uid disagree, which the identity test needs to have the real program refuse.
    void user(const User& u, uid_t uid = static_cast<uid_t>(-1)) {
        auto* c = new Credential();
        c->userName(string(u.name.c_str()));
        c->uid(uid == static_cast<uid_t>(-1) ? u.uid : uid);
        c->gid(u.gid);
        job->credential(*c);
    }
    // A scripted child in place of the program.
    void script(const std::string& body) {
        // A writable array, because mkdtemp puts the final name in place of the X characters.
        char t[] = "/tmp/qvups-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        scriptDir = t;
        scripts.push_back(scriptDir);
        // The stream is a temporary and closes at the end of this statement. The text is thus on
        // disk, and the file no longer open for writing, before the child is executed; Linux
        // refuses to execute a file that is open for writing.
        std::ofstream(scriptDir + "/qvuserproxy") << "#!/bin/sh\n" << body << "\n";
        chmod((scriptDir + "/qvuserproxy").c_str(), 0755);
        UserProxyProcess::programDirectory = [] { return string(scriptDir.c_str()); };
    }
    void writeAs(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
        // Written by root, then handed to u1, so that a child working as u1 may read, replace or
        // delete it.
        chown(path.c_str(), u1().uid, u1().gid);
    }
    static Vector<string> names(const std::vector<std::string>& v) {
        Vector<string> out(0, 5);
        for (const std::string& s : v) out.insert(string(s.c_str()));
        return out;
    }
    RkJob* job = nullptr;
    std::string work;
    std::vector<std::string> scripts;
};

// Waits until the last release of the object whose child is pid shows in the log.
// Both releases are seen, the wait thread's and the creator's, in either
// order: the wait thread may see the child end before the creator lets go.
bool released(LogCapture& log, std::string& seen, int pid) {
    // The comma before and the full stop after keep one pid from matching inside another, such as
    // 12 inside 123.
    const std::string child = ", child " + std::to_string(pid) + ".";
    const std::string waiter = "-REF(UserProxyProcess): count decremented to ";
    const auto both = [&] {
        // The two signs may stand on one line, when the wait thread is the last to let go, or on
        // two lines when the creator is. Lines about other children are passed over, so objects of
        // earlier tests cannot satisfy the check.
        bool zero = false, wait_thread = false;
        for (size_t at = seen.find(waiter); at != std::string::npos; at = seen.find(waiter, at + 1)) {
            const size_t eol = seen.find('\n', at);
            const std::string line = seen.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            if (line.find(child) == std::string::npos) continue;
            if (line.find("label UserProxyProcess::waitAndDeRef") != std::string::npos) wait_thread = true;
            if (line.find("count decremented to 0,") != std::string::npos) zero = true;
        }
        return zero && wait_thread;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        // The text is added to seen and the whole of it searched again. The caller passes in what
        // it has already taken from the log, so a release logged before this call still counts.
        seen += log.take();
        if (both()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A record of one XDR int, as printf writes it. A scripted child's
// background reader takes its standard input through fd 3: the shell gives
// an asynchronous list /dev/null as its standard input, and the child would
// end at once.
const char* const Ready1 = "printf '\\200\\000\\000\\004\\000\\000\\000\\001'";
// The backslashes are doubled so that the escapes reach the shell's printf as text. A real null
// character in the C++ string would end it early.
const char* const Ready0 = "printf '\\200\\000\\000\\004\\000\\000\\000\\000'";
const char* const AckMinus1 = "printf '\\200\\000\\000\\004\\377\\377\\377\\377'";

TEST(UserProxySide, TheCatalogHoldsTheTexts) {
    nl_catd cd = catopen(std::getenv("QV_CATALOG"), NL_CAT_LOCALE);
    ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1));
    for (const auto& m : UserProxyProcessMsg::All) {
        SCOPED_TRACE(m.number);
        // With nullptr as the default, a message absent from the catalogue shows up as null and
        // fails the next check.
        const char* text = catgets(cd, m.set, m.number, nullptr);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(m.text, text);
    }
    catclose(cd);
}

// A size of 100 is too small and an empty one is no number; both give 4096. A value of 65536 is
// taken as it is.
TEST_F(ProxySide, BufferSizes) {
    struct Case {
        const char* value;
        unsigned size;
    };
    for (const Case& c : {Case{"100", 4096}, Case{"", 4096}, Case{"65536", 65536}}) {
        SCOPED_TRACE(c.value);
        // Set before the object is made and the child spawned, so the setting is in place whenever
        // it is read.
        setenv("QV_XDR_RECV_BLOCKSIZE", c.value, 1);
        string message;
        // The object is counted: the test takes a reference at once and gives it back at the end,
        // and it is not deleted by hand. The wait thread holds a reference of its own, so the
        // object may outlive rel_ref here.
        auto* p = new UserProxyProcess(string("-d"), job, message);
        p->get_ref("test");
        ASSERT_EQ(0, p->spawnChild()) << message.data();
        EXPECT_EQ(c.size, p->recvBufferSize());
        Vector<string> none(0, 5);
        // The child is running already, so the doDeleteFiles form is used; deleteFiles starts a
        // child itself. An empty list gives the child a complete but harmless job before it is
        // ended.
        EXPECT_EQ(0, p->doDeleteFiles(none)) << message.data();
        p->childTermination();
        p->rel_ref("test");
    }
    // Takes the setting out of the environment again, so the last row's value does not reach later
    // tests.
    unsetenv("QV_XDR_RECV_BLOCKSIZE");
}

TEST_F(ProxySide, TheIdentityStep) {
    struct Case {
        const char* what;
        std::string body;  // a scripted child; empty: the real program
        int rc;
        std::string text;
    };
    const std::string h = host();
    // The scripts keep reading their standard input with cat, so the schedd's write of the
    // identity finds a reader. Closing standard output with exec 1>&- is what makes a read fail on
    // the schedd's side, either at the ready flag or at the reason after it.
    const Case cases[] = {
        {"ready 1", std::string("exec 3<&0; cat <&3 >/dev/null & ") + Ready1 + "; wait", 0, ""},
        {"ready 0 with a reason", "", -2, "2539-887 The qvuserproxy child process cannot continue on " + h + ".\n"},
        {"an unreadable ready flag", "exec 1>&-; cat >/dev/null", -2,
         "2539-886 The Schedd on " + h + " cannot read the ready flag from the qvuserproxy child process.\n"},
        {"an unreadable reason", std::string(Ready0) + "; exec 1>&-; cat >/dev/null", -2,
         "2539-887 The qvuserproxy child process cannot continue on " + h + ".\n2539-888 The Schedd on " + h +
             " cannot read the error message from the qvuserproxy child process.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.body.empty()) {
            // The row before this one pointed the hook at a script, so it must be set back to the
            // real program.
            UserProxyProcess::programDirectory = [] { return string(realDir().c_str()); };
            user(u1(), u2().uid);  // u1's name with u2's uid
        } else {
            // Standard error is closed first, so the script has nothing to add to the message by
            // that way.
            script("exec 2>&-; " + c.body);
        }
        string message;
        auto* p = new UserProxyProcess(string("-d"), job, message);
        p->get_ref("test");
        // Spawning succeeds in every row, even with a child that will refuse; the trouble shows
        // first in giveChildIdentity.
        ASSERT_EQ(0, p->spawnChild());
        EXPECT_EQ(c.rc, p->giveChildIdentity());
        const std::string m = message.data();
        // The text must stand at the very start, but more may follow it. In the row with an empty
        // text this check passes for any message, and the return code alone decides.
        EXPECT_EQ(0u, m.find(c.text)) << m;
        if (c.body.empty()) {
            EXPECT_NE(std::string::npos, m.find("2539-871")) << "the child's reason follows";
        }
        p->childTermination();
        p->rel_ref("test");
        // Puts u1's own uid back, as the rows that follow need a credential that agrees with
        // itself.
        user(u1());
    }
}

// The acknowledgement decides the result. A value of -1 is passed on as it is with no reason read,
// 0 is followed by a reason and gives -2, and a broken read gives -2 with a text of its own.
TEST_F(ProxySide, Acknowledgements) {
    const std::string h = host();
    struct Case {
        const char* what;
        std::string body;
        int rc;
        std::string text;
    };
    // Each script says ready first, so the identity step succeeds and the fault falls in
    // receiveAck.
    const Case cases[] = {
        {"-1 reads no reason", std::string("exec 3<&0; cat <&3 >/dev/null & ") + Ready1 + "; " + AckMinus1 + "; wait", -1, ""},
        {"0 reads a reason", std::string("exec 3<&0; cat <&3 >/dev/null & ") + Ready1 + "; " + Ready0 +
                                 "; printf '\\000\\000\\000\\003why\\000'; wait",
         -2, "2539-890 The qvuserproxy child process of the Schedd on " + h + " could not copy all files.\n"},
        {"an unreadable acknowledgement", std::string("exec 3<&0; cat <&3 >/dev/null & ") + Ready1 + "; exec 1>&-; wait", -2,
         "2539-889 The Schedd on " + h + " cannot read the acknowledgement from the qvuserproxy child process.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script("exec 2>&-; " + c.body);
        // The starting text shows whether anything was written: it must survive the -1 row
        // unchanged.
        string message("before");
        auto* p = new UserProxyProcess(string("-rw"), job, message);
        p->get_ref("test");
        ASSERT_EQ(0, p->spawnChild());
        ASSERT_EQ(0, p->giveChildIdentity());
        EXPECT_EQ(c.rc, p->receiveAck("copy"));
        if (c.rc == -1) {
            EXPECT_EQ("before", std::string(message.data())) << "no reason read";
        } else {
            // Position 0 also shows that the error text took the place of "before" and was not
            // added after it.
            EXPECT_EQ(0u, std::string(message.data()).find(c.text)) << message.data();
        }
        p->childTermination();
        p->rel_ref("test");
    }
}

TEST_F(ProxySide, DeletionTriesEveryName) {
    writeAs(work + "/there", "x");
    string message;
    auto* p = new UserProxyProcess(string("-d"), job, message);
    p->get_ref("test");
    // The missing file comes first on purpose. If the deletion stopped at the first failure, the
    // second file would still exist afterwards.
    Vector<string> list = names({work + "/gone", work + "/there"});
    // The result is -2 although one of the two files was deleted, so a failure code does not mean
    // that nothing was done.
    EXPECT_EQ(-2, p->deleteFiles(list));
    const std::string m = message.data();
    EXPECT_EQ(0u, m.find("2539-894 The qvuserproxy child process of the Schedd on " + host() +
                         " could not delete all files.\n2539-865 The unlink of file " + work + "/gone failed"))
        << m;
    EXPECT_FALSE(fs::exists(work + "/there"));
    p->rel_ref("test");
}

TEST_F(ProxySide, LocalCopyAsTheUser) {
    writeAs(work + "/src", "copied\n");
    string message;
    auto* p = new UserProxyProcess(string("-rw"), job, message);
    p->get_ref("test");
    Vector<string> s = names({work + "/src"}), d = names({work + "/dst"});
    EXPECT_EQ(0, p->copyLocalFiles(s, d, 1)) << message.data();
    struct stat st{};
    ASSERT_EQ(0, stat((work + "/dst").c_str(), &st));
    // The test runs as root, so a copy made by the schedd's own process would belong to root.
    // Ownership by u1 shows that the child made it.
    EXPECT_EQ(u1().uid, st.st_uid);
    p->rel_ref("test");
}

// Two connected loopback TCP sockets.
void tcpPair(int& a, int& b) {
    // Close-on-exec keeps the sockets out of the children spawned later; an inherited copy would
    // hold the connection open after this process closed its own. The two ends come back through
    // references because the ASSERT macros need a function that returns void.
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(l, 1));
    socklen_t len = sizeof addr;
    // The address was bound with port 0, so the kernel chose the port. It is read back here for
    // the connect below.
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can do both halves: the kernel completes the connection into the listen backlog,
    // so connect returns before accept4 is called.
    ASSERT_EQ(0, connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(b, 0);
    close(l);
}

struct Relay {
    // No relay test expects 99, so a side that did not get as far as setting its result stands
    // out.
    int sent = 99, received = 99;
    std::string sender_message, receiver_message;
};

// The sender's object on a thread of its own ("-r"), the receiver's here ("-w").
Relay relay(RkJob* job, const std::vector<std::string>& sources, const std::vector<std::string>& dests) {
    Relay r;
    int a = -1, b = -1;
    tcpPair(a, b);
    // The streams are made and deleted by this function. The proxy objects use them but do not own
    // them.
    auto* sa = new QvStream(new FileDesc(a), 30);
    auto* sb = new QvStream(new FileDesc(b), 30);
    // The two sides wait for each other during the exchange, so they cannot share a thread. The
    // lambda works on this function's variables by reference, which holds good because the thread
    // is joined before they go.
    std::thread sender([&] {
        string message;
        auto* p = new UserProxyProcess(sa, string("-r"), job, message, -1);
        p->get_ref("sender");
        Vector<string> v(0, 5);
        for (const std::string& s : sources) v.insert(string(s.c_str()));
        r.sent = p->sendFiles(v);
        r.sender_message = message.data();
        p->rel_ref("sender");
        // The sender's end closes: the receiver never waits on it.
        sa->close();
    });
    string message;
    auto* p = new UserProxyProcess(sb, string("-w"), job, message, -1);
    p->get_ref("receiver");
    Vector<string> v(0, 5);
    for (const std::string& s : dests) v.insert(string(s.c_str()));
    r.received = p->receiveFiles(v, 1);
    r.receiver_message = message.data();
    p->rel_ref("receiver");
    // Closed before the join, so a sender still waiting for the receiver sees the end of the
    // connection and can come back.
    sb->close();
    // The join has to come before the deletes, as the sender's thread closes sa, and before the
    // return, as it writes its result and message into r.
    sender.join();
    delete sa;
    delete sb;
    return r;
}

// The three sizes cover a short file, one too long for a single small buffer, and an empty one,
// which must still be created on the receiving side.
TEST_F(ProxySide, ARelayOfThreeFiles) {
    const std::string from = work + "/from", to = work + "/to";
    fs::create_directories(from);
    fs::create_directories(to);
    // The target directory is given to u1 because files are created in it. The source directory
    // stays root's, as it is just read from.
    chown(to.c_str(), u1().uid, u1().gid);
    writeAs(from + "/a", "alpha\n");
    writeAs(from + "/b", std::string(300000, 'b'));
    writeAs(from + "/c", "");
    const Relay r = relay(job, {from + "/a", from + "/b", from + "/c"}, {to + "/a", to + "/b", to + "/c"});
    EXPECT_EQ(0, r.sent) << r.sender_message;
    EXPECT_EQ(0, r.received) << r.receiver_message;
    EXPECT_EQ("alpha\n", readFile(to + "/a"));
    EXPECT_EQ(std::string(300000, 'b'), readFile(to + "/b"));
    EXPECT_EQ("", readFile(to + "/c"));
    for (const char* n : {"/a", "/b", "/c"}) {
        struct stat st{};
        ASSERT_EQ(0, stat((to + n).c_str(), &st));
        // Checked for every file: the receiver's child wrote them as u1, not the test as root.
        EXPECT_EQ(u1().uid, st.st_uid);
    }
}

// In the first two parts the side whose own child fails reports an error, and the other side gets
// -1. The third shows that a relay with nothing to send still runs to a proper end.
TEST_F(ProxySide, RelayFaults) {
    const std::string to = work + "/to";
    fs::create_directories(to);
    chown(to.c_str(), u1().uid, u1().gid);
    // Holds known text, so a target emptied before the first source was opened would be noticed.
    writeAs(to + "/kept", "old");
    writeAs(work + "/src", "new");
    const std::string closed = Users::the->scratch + "/closed_relay";
    // Made by root and not handed over, so a child working as u1 cannot create its temporary file
    // there.
    fs::create_directories(closed);
    {
        // The sender's child cannot open its first file: the receiver gets -1.
        const Relay r = relay(job, {work + "/missing"}, {to + "/kept"});
        EXPECT_EQ(-1, r.received) << r.receiver_message;
        // The sender's exact code is left open; what matters is that it does not report success.
        EXPECT_NE(0, r.sent);
        EXPECT_EQ("old", readFile(to + "/kept")) << "the receiver's files are untouched";
    }
    {
        // The receiver's child cannot make its temporary file.
        const Relay r = relay(job, {work + "/src"}, {closed + "/x"});
        // The sender passes over the file its child had sent and reads its final acknowledgement.
        EXPECT_EQ(-1, r.sent) << r.sender_message;
        // The receiver reports -2 because the fault is its own child's, and it has that child's
        // reason in its message. The sender sees the same fault as -1.
        EXPECT_EQ(-2, r.received) << r.receiver_message;
        EXPECT_NE(std::string::npos, r.receiver_message.find("2539-866")) << r.receiver_message;
        EXPECT_FALSE(fs::exists(closed + "/x"));
    }
    {
        // Empty lists still exchange the lists and the final acknowledgement.
        const Relay r = relay(job, {}, {});
        EXPECT_EQ(0, r.sent) << r.sender_message;
        EXPECT_EQ(0, r.received) << r.receiver_message;
    }
}

// Follows one object through its life: the wait thread's reference taken at the spawn, the child
// ended on request, both references given back, and no process or log file left behind.
TEST_F(ProxySide, TheEnd) {
    string message;
    // The capture starts before the object is made and includes the reference counts, so the lines
    // for its first references are in the text too.
    LogCapture log(D_REFCOUNT | D_ALWAYS);
    auto* p = new UserProxyProcess(string("-d"), job, message);
    p->get_ref("creator");
    ASSERT_EQ(0, p->spawnChild());
    ASSERT_EQ(0, p->giveChildIdentity());
    // Kept in a local variable because the object may be gone after the last rel_ref, while the
    // pid is still needed to search the log and /proc.
    const int pid = p->pid();
    p->childTermination();
    std::string seen = log.take();
    // The child's log came back on its standard error.
    EXPECT_NE(std::string::npos, std::string(message.data()).find("Received SIGTERM")) << message.data();
    // A count of 2 means the creator's reference plus the one taken for the wait thread.
    EXPECT_NE(std::string::npos, seen.find("User proxy process reference count incremented to 2")) << seen;
    p->rel_ref("creator");
    ASSERT_TRUE(released(log, seen, pid)) << seen;
    EXPECT_NE(std::string::npos, seen.find("User proxy process reference count decremented to ")) << seen;
    // A child that has ended but has not been waited for still has its entry in /proc, so a
    // missing entry shows that it was reaped as well.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/status")) << "no process left";
    // Looks for log files whose name carries this child's pid; those of other processes do not
    // matter.
    for (const auto& e : fs::directory_iterator("/tmp"))
        EXPECT_NE(0u, e.path().filename().string().find("qv_proxy_log." + std::to_string(pid) + "."));
}

TEST_F(ProxySide, SpawnFailures) {
    UserProxyProcess::programDirectory = [] { return string("/no/such/dir"); };
    string message;
    auto* p = new UserProxyProcess(string("-d"), job, message);
    p->get_ref("test");
    // The spawn itself reports the failure, so a caller must not go on to the identity step after
    // a result other than 0.
    EXPECT_EQ(-2, p->spawnChild());
    EXPECT_EQ("2539-884 The Schedd on " + host() +
                  " cannot spawn the process to call /no/such/dir/qvuserproxy, errno = 2 [No such file or directory].\n",
              std::string(message.data()));
    p->rel_ref("test");
    // A program that cannot be executed: the exec's errno comes back from the spawn.
    script("exit 0");
    // With no execute bit set at all even root is refused, so the exec fails with errno 13
    // although the file exists.
    chmod((scriptDir + "/qvuserproxy").c_str(), 0644);
    // A message of its own, so the comparison below sees the second failure's text by itself.
    string refused;
    p = new UserProxyProcess(string("-d"), job, refused);
    p->get_ref("test");
    EXPECT_EQ(-2, p->spawnChild());
    EXPECT_EQ("2539-884 The Schedd on " + host() + " cannot spawn the process to call " + scriptDir +
                  "/qvuserproxy, errno = 13 [Permission denied].\n",
              std::string(refused.data()));
    p->rel_ref("test");
}

// An ignored signal stays ignored across exec, so the sleep does not react to SIGTERM either. It
// would run for 300 seconds, while released waits at most 120, so the test can pass only if the
// child is ended by force.
TEST_F(ProxySide, ASilentChildIsEndedAndNothingIsLeft) {
    // Ready, then silent, ignoring SIGTERM with its standard error open.
    script(std::string("trap '' TERM; exec 3<&0; cat <&3 >/dev/null & ") + Ready1 + "; exec sleep 300");
    // Both limits go down to one second, so that the silent child is given up on quickly. SetUp
    // puts them back to 30 for the next test.
    UserProxyProcess::streamTimeout = [] { return 1; };
    UserProxyProcess::clientTimeout = [] { return 1; };
    string message;
    LogCapture log(D_REFCOUNT | D_ALWAYS);
    auto* p = new UserProxyProcess(string("-d"), job, message);
    p->get_ref("creator");
    Vector<string> none(0, 5);
    // The child said that it was ready, so the identity step passes and the missing
    // acknowledgement is what fails. deleteFiles starts the child itself.
    EXPECT_EQ(-2, p->deleteFiles(none));
    EXPECT_NE(std::string::npos, std::string(message.data()).find("2539-889")) << message.data();
    // Read while the test still holds its reference.
    const int pid = p->pid();
    p->rel_ref("creator");
    std::string seen;
    ASSERT_TRUE(released(log, seen, pid)) << seen;
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/status")) << "killed and reaped";
}


// The reparse: the schedd's copy of a job, made from its own command file,
// and the file another cluster sends, parsed by the real program as u1. The
// message holds the schedd's text first, then what the child wrote to its
// standard error (read when the child is ended).
const char* const OldFile =
    "# @ class = old\n# @ executable = /old/prog\n# @ arguments = -o\n# @ environment = OLD=1\n"
    "# @ cluster_option = scale_across\n# @ queue\n"
    "# @ cluster_option = none\n# @ queue\n# @ queue\n";
// Has three steps like the old file but differs in the class, program and arguments, so a value
// shows which file it came from. The scale_across option sits on step 2 here and on step 0 in the
// old file, which lets the tests see the flag both cleared and set.
const char* const NewFile =
    "# @ class = small\n# @ executable = /bin/echo\n# @ arguments = one two\n# @ wall_clock_limit = 600\n"
    "# @ queue\n# @ queue\n# @ cluster_option = scale_across\n# @ queue\n";

// Runs the schedd's side of a merge: the job built from one text, the spooled file holding
// another, and the real program parsing the latter as u1.
class Reparse : public ProxySide {
protected:
    // This hides the base version, so that one has to be called by name. The creators must be
    // installed before any parsing, or the job built by qvparseText would not be the RkJob that
    // scheddJob casts to.
    static void SetUpTestSuite() {
        ProxySide::SetUpTestSuite();
        RkJob::installCreator();
        RkStep::installCreator();
    }
    void SetUp() override {
        ProxySide::SetUp();
        spool = work + "/spool";
        fs::create_directories(spool);
        // A static copy for the hook, which captures nothing and so cannot reach the member of the
        // fixture.
        spoolDir = spool;
        RkJob::spoolDirectory = [] { return string(spoolDir.c_str()); };
    }
    void TearDown() override {
        // A test that has released its job sets mine to null, so the job is not released a second
        // time here.
        if (mine) mine->rel_ref("test");
        ProxySide::TearDown();
    }
    // The schedd's job from text, number 7, owned by u1, its file spooled
    // with the text another cluster sends.
    void scheddJob(const std::string& own, const std::string& sent) {
        QvError* e = nullptr;
        Job* j = nullptr;
        ASSERT_EQ(0, qvparseText(string(own.c_str()), &j, 210, 7, "home.example", &e, work.c_str(), "/x/job.cmd", 0));
        // The parser gives back a plain Job pointer; the cast checks that the installed creator
        // made the schedd's own kind.
        mine = dynamic_cast<RkJob*>(j);
        ASSERT_NE(nullptr, mine);
        // Key 7 matches the number given to the parser and the file name job000007.jcf, which has
        // the number padded to six digits.
        mine->queueKey(7);
        // The credential comes from the fixture's job, so the child that parses the file works as
        // u1.
        mine->credential(*job->credential());
        std::ofstream(spool + "/job000007.jcf") << sent;
    }
    // Collects the steps in the order of the job's own cursor, so that the tests can reach them by
    // index.
    std::vector<Step*> steps() {
        std::vector<Step*> out;
        JobStep::cursor_t c = nullptr;
        for (Step* s = mine->getFirstJobStep(c); s != nullptr; s = mine->getNextJobStep(c)) out.push_back(s);
        return out;
    }
    int merge(int filter, int nsteps, std::string& text) {
        string message;
        // For filter 140 and three steps the line reads "-p", the encoded work directory, then "7
        // home.example 3 /x/job.cmd 140". The step count is passed in separately so that a test
        // can make it differ from the file's.
        const std::string line = "-p " + UserProxyProcess::encodeWord(work) + " 7 home.example " +
                                 std::to_string(nsteps) + " /x/job.cmd " + std::to_string(filter);
        auto* p = new UserProxyProcess(nullptr, string(line.c_str()), mine, message, filter);
        p->get_ref("test");
        int rc = p->spawnChild();
        // Merging is tried only when the child was spawned; otherwise the spawn's own code is
        // returned.
        if (rc == 0) rc = p->mergeJobObjects((spool + "/job000007.jcf").c_str(), 0);
        p->rel_ref("test");
        // The text is copied after the release, so it holds whatever the object has added to the
        // message until then.
        text = message.data();
        return rc;
    }
    static inline std::string spoolDir;
    std::string spool;
    RkJob* mine = nullptr;
};

TEST_F(Reparse, Filter100TakesTheStepVariablesAndTheTasksPrograms) {
    scheddJob(OldFile, NewFile);
    // This flag comes from neither file. If the merge copied the flag word as a whole, it would be
    // lost.
    steps()[0]->getStepVars().setFlag(StepVars::STEPVARS_FLAG_DISTRIBUTE);
    std::string text;
    ASSERT_EQ(0, merge(100, 3, text)) << text;
    std::vector<Step*> s = steps();
    EXPECT_STREQ("home.example.7.0", s[0]->id().data()) << "the ids stay the schedd's";
    // The class, the wall clock limit and the program are checked on steps 0, 1 and 2 in turn, so
    // a merge that handled just the first step would fail.
    EXPECT_STREQ("small", s[0]->getStepVars().jobClass.data());
    EXPECT_EQ(600, s[1]->getStepVars().wallClockLimit.hard);
    EXPECT_STREQ("/bin/echo", s[2]->masterTask()->executable.data());
    EXPECT_STREQ("one two", s[2]->masterTask()->arguments.data());
    EXPECT_TRUE(s[0]->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_DISTRIBUTE)) << "the flag word stays";
    // Step 0 had scale_across from the old file and lost it, though the other flag survived: this
    // one bit follows the new file.
    EXPECT_FALSE(s[0]->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS));
    EXPECT_TRUE(s[2]->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS));
    EXPECT_EQ(u1().name, mine->credential()->userName().data());
}

TEST_F(Reparse, Filter140KeepsTheTasksProgramsAndClearsTheEnvironmentAndBlocking) {
    scheddJob(OldFile, NewFile);
    // A value other than 0 on every step, so that the clearing can be seen.
    for (Step* st : steps()) st->getStepVars().blocking = 5;
    std::string text;
    ASSERT_EQ(0, merge(140, 3, text)) << text;
    std::vector<Step*> s = steps();
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        StepVars& v = s[i]->getStepVars();
        EXPECT_STREQ("small", v.jobClass.data());
        // With filter 140 the program in the step variables is the new one, while the master task
        // below keeps /old/prog and its arguments. A change must not bring the two into line.
        EXPECT_STREQ("/bin/echo", v.executable.data());
        // The old file set OLD=1, so an empty environment means that the merge removed it.
        EXPECT_EQ(0, v.environment.size());
        EXPECT_EQ(0, v.blocking);
        EXPECT_STREQ("/old/prog", s[i]->masterTask()->executable.data());
        EXPECT_STREQ("-o", s[i]->masterTask()->arguments.data());
    }
    EXPECT_FALSE(s[0]->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS)) << "cleared by the option";
    EXPECT_TRUE(s[2]->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS)) << "set by the option";
}

// All three failures return -3 and begin with the same schedd text. They differ in what follows
// it, and the last two also check that the schedd's job still has its old class.
TEST_F(Reparse, Failures) {
    const std::string h = host();
    const std::string parseError =
        "2539-878 The Schedd on " + h + " encountered an error during remote job submission parsing.\n";
    {
        SCOPED_TRACE("a step without saved values");
        scheddJob(OldFile, NewFile);
        // Takes the nodes, and with them the tasks, away from the middle step, so the merge finds
        // nothing to keep for it.
        steps()[1]->nodes().clearList();
        std::string text;
        EXPECT_EQ(-3, merge(140, 3, text));
        EXPECT_EQ(0u, text.find(parseError)) << text;
        mine->rel_ref("test");
        // Cleared after the release, so TearDown has nothing to release if the next scheddJob does
        // not get as far as setting a new job.
        mine = nullptr;
    }
    {
        SCOPED_TRACE("a file the parser refuses: flag 2 and the child's standard error");
        scheddJob(OldFile, "# @ colour = blue\n# @ queue\n");
        std::string text;
        EXPECT_EQ(-3, merge(140, 3, text));
        EXPECT_EQ(0u, text.find(parseError)) << text;
        EXPECT_NE(std::string::npos, text.find("unknown keyword colour")) << text;
        // The class is still the old one: a file that fails to parse changes nothing in the
        // schedd's job.
        EXPECT_STREQ("old", steps()[0]->getStepVars().jobClass.data());
        mine->rel_ref("test");
        mine = nullptr;
    }
    {
        SCOPED_TRACE("another step count: flag 3 and no job read");
        // The schedd's job has two steps and 2 is what the child is told, while the file it reads
        // has three.
        scheddJob("# @ class = old\n# @ queue\n# @ queue\n", NewFile);
        std::string text;
        EXPECT_EQ(-3, merge(140, 2, text));
        EXPECT_EQ(0u, text.find(parseError)) << text;
        EXPECT_NE(std::string::npos, text.find("does not match the original step count 2")) << text;
        EXPECT_STREQ("old", steps()[0]->getStepVars().jobClass.data());
    }
}

TEST_F(Reparse, StartUserProxysLineAndTheScaleAcrossChecks) {
    const std::string admin = Users::the->scratch + "/Quarv_admin";
    // The class plain lacks the permission for scale-across, and wide has it with a hard limit of
    // 300 seconds. The files sent below ask for 600, so they pass the first check and fail the
    // second.
    std::ofstream(admin) << "qv_cluster: type = cluster\n"
                            "plain: type = class\n"
                            "wide: type = class\n  allow_scale_across_jobs = true\n  wall_clock_limit = 300, 200\n";
    QvConfigReader::install();
    QvConfig cfg("Reparse");
    ASSERT_EQ(1, cfg.read());
    struct Case {
        const char* what;
        const char* jcfClass;
        bool distribute;
        bool inputs;
        int rc;
        const char* line_end;  // after the executable
        const char* says;
    };
    // A step with the distribute flag is merged with filter 100, any other with 140. The two
    // classes that fail are tried with the flag set, as the checks apply to such jobs.
    const Case cases[] = {
        {"an ordinary job", "small", false, false, 0, " 140", ""},
        {"input files: the copy flag", "small", false, true, 0, " 140 -w", ""},
        {"a class without scale-across", "plain", true, false, -4, " 100", "Class plain does not allow"},
        {"a limit over the class's", "wide", true, false, -5, " 100", "exceeds the hard wall clock limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sent = std::string("# @ class = ") + c.jcfClass +
                                 "\n# @ executable = /bin/echo\n# @ wall_clock_limit = 600\n"
                                 "# @ cluster_option = scale_across\n# @ queue\n";
        // The executable contains a percent sign of its own. Encoding turns that into %25, so
        // /bin/a%20b travels as /bin/a%2520b and decodes to the same name, not to one with a
        // space.
        scheddJob("# @ executable = /bin/a%20b\n# @ queue\n", sent);
        JobStep::cursor_t cur = nullptr;
        Step* first = mine->getFirstJobStep(cur);
        if (c.distribute) first->getStepVars().setFlag(StepVars::STEPVARS_FLAG_DISTRIBUTE);
        // Set in every row, also in the two that succeed, so this flag alone does not bring on the
        // class checks; the distribute flag makes the difference.
        first->getStepVars().setFlag(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
        if (c.inputs) mine->clusterInputFileList().push_back("/in/a /r/a");
        string message;
        UserProxyProcess* proxy = nullptr;
        const int rc = mine->startUserProxy(nullptr, message, proxy, "-w");
        // The proxy is handed back even when the call fails with -4 or -5, so its argument line
        // can be checked in every row, and the caller has to release it in every row.
        ASSERT_NE(nullptr, proxy);
        EXPECT_EQ("-p " + UserProxyProcess::encodeWord(work) + " 7 home.example 1 /bin/a%2520b" + c.line_end,
                  std::string(proxy->argumentLine().data()));
        EXPECT_EQ(c.rc, rc) << message.data();
        // An empty text is found in any message, so the rows that succeed are not checked by this
        // line.
        EXPECT_NE(std::string::npos, std::string(message.data()).find(c.says)) << message.data();
        if (c.inputs) {
            // The child waits for the file lists: an empty one ends it.
            Vector<string> none(0, 5);
            EXPECT_EQ(0, proxy->receiveFiles(none, 0)) << message.data();
        }
        // The proxy was made for this job, so it is released before the job is.
        proxy->rel_ref("test");
        mine->rel_ref("test");
        mine = nullptr;
    }
    // Undoes the install at the top, so that later tests do not run with this reader.
    QvConfigReader::reset();
}

}  // namespace
