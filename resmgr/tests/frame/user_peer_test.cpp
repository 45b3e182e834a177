// A user's program on another node speaks to the in-process resource
// manager with a real credential of user nobody from a credential service:
// the daemons' commands are refused before anything is dispatched, the
// queries are served; a peer that skips authentication gets nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionLog.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/Element.h"
#include "sdo/stream/SecurityMethod.h"
#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "security/UserCredential.h"
#include "security/tests/net/XdrRecordPeer.h"
#include "api/common/QueryParms.h"
#include "sdo/tests/element_streams.h"
#include "thread/tests/LogCapture.h"

namespace {

// SetUp writes this address and UserNode into one line of the hosts file, so a peer connecting
// from here is known to the daemon as rmuser88. The expected refusal texts are built from the same
// two constants.
constexpr const char* UserAddress = "127.0.0.88";
constexpr const char* UserNode = "rmuser88";
// The unauthenticated peer has an address and a machine of its own, so its refusal and its
// transaction counter are not mixed with those of rmuser88.
constexpr const char* StrangerAddress = "127.0.0.89";
// One credential for each row of the larger table tests, which have five rows each and take one
// per row with creds_.at(next++). A sixth row makes at() throw unless this number grows with it.
constexpr int Credentials = 5;

// A read on a pipe may return fewer bytes than asked for, so this goes on until n bytes have come.
// With n at 0 it returns true without reading.
bool readAll(int fd, void* p, size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        // Zero means end of file, which comes when no write end is open any more; a negative
        // result is an error. Both give false, and that is what ends the reading loop in
        // fetchCredentials.
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Holds a daemon listening on loopback and a stock of credentials that were issued before it was
// created. A test takes a credential, sends one record through request() or query(), and judges by
// the answer or the close, the log and the counters.
class UserPeer : public testing::Test {
protected:
    void SetUp() override {
        // The three skips come before anything is created. TearDown runs after a skip too, and
        // then finds d_ null and dir_ empty.
        if (!StreamSecurity::handshakeBuilt()) GTEST_SKIP() << "built without the handshake";
        struct passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
        char tmpl[] = "/tmp/qv-rmuser-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl has to be a writable array. The directory is
        // made with mode 0700, which would keep nobody out without the chmod below.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // nobody reaches the service's socket
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete before QV_HOSTS_FILE points to it.
        std::ofstream(dir_ + "/hosts") << UserAddress << " " << UserNode << "\n"
                                       << StrangerAddress << " rmstranger89\n";
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
        fetchCredentials(nobody->pw_uid, nobody->pw_gid);
        // A failed ASSERT inside fetchCredentials returns from that function alone. This count is
        // what stops SetUp when credentials are lacking.
        ASSERT_EQ(creds_.size(), static_cast<size_t>(Credentials));
        // Each test's refusals are the first from their address: logged whole.
        ConnectionLog::reset();

        d_ = std::make_unique<ResMgrDaemon>();
        d_->registerCommands();
        // Port 0 leaves the choice to the system, so the number is read back only after
        // startListener has succeeded.
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
    }
    void TearDown() override {
        // The daemon goes first, while the hosts file and the variable naming it are still in
        // place.
        d_.reset();
        ConnectionLog::reset();
        unsetenv("QV_HOSTS_FILE");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The user's node issues the credentials; a child running as nobody asks
    // for them, so the service sees that user on its socket. The child is
    // forked before the daemon starts its threads.
    void fetchCredentials(uid_t uid, gid_t gid) {
        const std::string path = dir_ + "/credentials";
        // The service has to be listening before the fork, since the child asks at once, and it is
        // stopped only after the child has been reaped.
        CredentialService service(ClusterSecret::process(), UserNode, path);
        ASSERT_EQ(service.start(), 0);
        const std::string dest(HostResolver::localName().data());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        // The child leaves by _exit on each path, so it never returns into the test framework or
        // runs the destructors of objects it shares with the parent.
        if (child == 0) {
            close(fds[0]);
            // The group is changed first, because after setuid the process is no longer root and
            // may not change it. Exit codes 2, 3 and 4 tell which step failed; a failed request,
            // for instance, shows up below as status 768, which is 3 times 256.
            if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
            for (int i = 0; i < Credentials; ++i) {
                UserCredential c;
                if (CredentialService::request(path.c_str(), dest.c_str(), c) != 0) _exit(3);
                std::vector<unsigned char> wire;
                c.encode(wire);
                // Each credential goes through the pipe as its length and then its bytes. The
                // length can stay in host byte order because both ends run on this machine.
                const uint32_t n = static_cast<uint32_t>(wire.size());
                if (write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n) ||
                    write(fds[1], wire.data(), n) != static_cast<ssize_t>(n))
                    _exit(4);
            }
            _exit(0);
        }
        // The parent must give up its own write end before it reads. Otherwise the pipe would
        // never report end of file after the child's exit, and the loop below would block.
        close(fds[1]);
        // The loop ends when no further length can be read. A credential cut off after its length
        // breaks out as well, and the size check in SetUp then notices the shortage.
        for (uint32_t n = 0; readAll(fds[0], &n, sizeof n);) {
            std::vector<unsigned char> wire(n);
            if (!readAll(fds[0], wire.data(), n)) break;
            UserCredential c;
            ASSERT_EQ(UserCredential::decode(wire.data(), wire.size(), c), UserCredential::Ok);
            EXPECT_EQ(c.userName, "nobody");
            EXPECT_EQ(c.uid, uid);
            creds_.push_back(c);
        }
        close(fds[0]);
        int status = 0;
        // The pipe is read to its end before this wait, so the child cannot be stuck on a full
        // pipe while the parent waits for it.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        service.stop();
    }

    // Header, security exchange and a one-int body in one record.
    static void request(XdrRecordPeer& p, int command, unsigned from, int security, const UserCredential* cred) {
        const unsigned route =
            static_cast<unsigned>(OutboundTransAction::makeRouteFlag(from, QV_XactResd, command));
        ASSERT_TRUE(p.header(command, route, 238, security));
        // Without a credential the body follows the header directly, which is how the peer that
        // skips authentication sends its request.
        if (cred) {
            ASSERT_TRUE(cred->send(p));
        }
        ASSERT_TRUE(p.writeInt(0));
        ASSERT_TRUE(p.endRecord());
    }

    // The same with query parameters naming a user as the body.
    static void query(XdrRecordPeer& p, int command, const UserCredential& cred, uid_t uid, const char* name) {
        // The parameters are encoded into a memory stream first, and the resulting bytes are then
        // placed in the peer's own record behind the credential.
        auto* parms = new QueryParms(CMD_FROM_USER);
        parms->setCmd(command);
        parms->setUid(uid);
        parms->setName(name);
        parms->setFlag(QUERY_ALL);
        sdotest::MemoryWire w;
        Element* e = parms;
        ASSERT_TRUE(w.out->route(e));
        w.out->endofrecord(TRUE);
        Element::discard(parms);
        const std::string body = w.body();
        const unsigned route = static_cast<unsigned>(OutboundTransAction::makeRouteFlag(QV_XactCommand, QV_XactResd, command));
        ASSERT_TRUE(p.header(command, route, 238, SEC_QUARV));
        ASSERT_TRUE(cred.send(p));
        // The bytes go out as they are, with no length in front, so the daemon reads them as if
        // the element had been routed straight into this record.
        ASSERT_TRUE(p.write(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
        ASSERT_TRUE(p.endRecord());
    }

    // The cast gives null for a machine that is not a ResMgrMachine, so the tests assert on the
    // result before using it.
    static ResMgrMachine* machine(const char* name) {
        return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name));
    }
    // The tests compare this before and after a request, because the counter belongs to the
    // machine and keeps growing from one case to the next.
    static long in(Machine* m) { return m->transactionCounter().getData(TOTAL_IN_TRANSACTIONS); }

    // Stays empty until mkdtemp has succeeded, and TearDown removes nothing while it is empty.
    std::string dir_;
    std::vector<UserCredential> creds_;
    std::unique_ptr<ResMgrDaemon> d_;
    int port_ = 0;
};

TEST_F(UserPeer, DaemonCommandsAreRefusedBeforeDispatchAndQueriesServed) {
    // The rows are sent in the same way with a valid credential of nobody, so the command alone
    // decides the outcome. The refused rows give just the start of the handler's line, so any
    // ending would be caught; the admitted row names the node and the line end too.
    const struct {
        int command;
        bool admitted;
        const char* handler_line;
    } cases[] = {
        {ScheddResetCmd, false, "@@@ ScheddReset"},
        {ScheddInfoTransaction, false, "@@@ ScheddInfo"},
        {StartdInfoTransaction, false, "@@@ StartdInfo"},
        {QueryMachineVersionCmd, false, "@@@ QueryMachineVersion"},
        {QueryJobsCmd, true, "@@@ QueryJobs from rmuser88\n"},
    };
    ResMgrMachine* m = machine(UserNode);
    ASSERT_NE(m, nullptr);
    size_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        LogCapture log(D_ALWAYS | D_COMMAND);
        // The baselines are taken anew for each row, since an admitted query raises the machine's
        // counter by one.
        const int queued0 = ResMgrLocalQueue::queuedCount.load();
        const long in0 = in(m);
        XdrRecordPeer p = XdrRecordPeer::tcp(UserAddress, "127.0.0.1", port_);
        ASSERT_TRUE(p.connected());
        request(p, c.command, QV_XactCommand, SEC_QUARV, &creds_.at(next++));
        if (c.admitted) {
            // The stub reads no parameters, so its answer names no user.
            int32_t type = 0, value = -1;
            ASSERT_TRUE(p.readInt(type) && p.readInt(value));
            EXPECT_EQ(type, QV_IntegerType);
            EXPECT_EQ(value, 2);
            EXPECT_EQ(in(m), in0 + 1);
            EXPECT_NE(log.text().find(c.handler_line), std::string::npos) << log.text();
        } else {
            // The close is awaited before the log is taken, so the refusal is looked for once the
            // daemon has finished with this connection.
            EXPECT_TRUE(p.closedByPeer()) << "the daemon closes the connection unanswered";
            const std::string refused = std::string("Connection from ") + UserNode + " (" + UserAddress +
                                        ") refused: command " + std::to_string(c.command) +
                                        " is for daemons only and user nobody sent it.\n";
            const std::string text = log.take();
            EXPECT_NE(text.find(refused), std::string::npos) << text;
            EXPECT_EQ(text.find(c.handler_line), std::string::npos) << text;
            EXPECT_EQ(in(m), in0) << "no driver ran";
        }
        // This holds for the admitted query as well: it is answered without putting anything on
        // the local queue.
        EXPECT_EQ(ResMgrLocalQueue::queuedCount.load(), queued0) << "nothing queued";
    }
}

// The job queries take the user their parameters name only when it is the
// user the credential proved: another name, or the right name with another
// id, gets the ending integer alone and no query runs.
TEST_F(UserPeer, AJobQueryNamesOnlyItsOwnUser) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The refused rows change the name and the id separately. Id 0 with "nobody" shows that the
    // right name is not enough, and nobody's id with "root" shows that the right id is not enough.
    const struct {
        int command;
        uid_t uid;
        const char* name;
        bool accepted;
    } cases[] = {
        {QueryJobsCmd, nobody->pw_uid, "nobody", true},
        {QueryJobsCmd, 0, "root", false},
        {QueryJobsCmd, 0, "nobody", false},
        {QueryJobQueueSummaryCmd, nobody->pw_uid, "nobody", true},
        {QueryJobQueueSummaryCmd, nobody->pw_uid, "root", false},
    };
    size_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " " + c.name + " " + std::to_string(c.uid));
        LogCapture log(D_ALWAYS);
        XdrRecordPeer p = XdrRecordPeer::tcp(UserAddress, "127.0.0.1", port_);
        ASSERT_TRUE(p.connected());
        query(p, c.command, creds_.at(next++), c.uid, c.name);
        int32_t type = 0, value = -1;
        // A refused summary query sends no list, so its ending integer is read directly, as for
        // the other rows.
        if (c.command == QueryJobQueueSummaryCmd && c.accepted) {
            // The summary of the whole (empty) queue comes first.
            int32_t summary = 0;
            ASSERT_TRUE(p.readInt(summary));
            EXPECT_EQ(summary, QV_JobSummaryType);
            // The list is a run of specification, kind and value, closed by a specification of 0.
            // Starting at -1 only gets the loop entered.
            for (int32_t spec = -1; spec != 0;) {
                ASSERT_TRUE(p.readInt(spec));
                if (spec == 0) break;
                int32_t kind = 0;
                ASSERT_TRUE(p.readInt(kind));
                // For a string the next integer is its length. At length 0 no characters follow,
                // so the integer after it is the next specification again.
                if (kind == QV_StringType) {
                    int32_t n = -1;
                    ASSERT_TRUE(p.readInt(n));
                    EXPECT_EQ(n, 0) << "the empty name";
                } else {
                    int32_t count = -1;
                    ASSERT_TRUE(p.readInt(count));
                    EXPECT_EQ(count, 0);
                }
            }
        }
        ASSERT_TRUE(p.readInt(type) && p.readInt(value));
        EXPECT_EQ(type, QV_IntegerType);
        const std::string text = log.text();
        if (c.accepted) {
            EXPECT_EQ(value, 0) << "nobody is no administrator";
            EXPECT_EQ(text.find("refused"), std::string::npos) << text;
        } else {
            EXPECT_EQ(value, 2) << "no user is known";
            // These checks tell a refusal apart from a query that ran and found nothing: the error
            // and the reason are logged, and the line that marks a query's start is missing.
            EXPECT_NE(text.find("Error found processing Query command\n"), std::string::npos) << text;
            EXPECT_NE(text.find("refused: user nobody named user "), std::string::npos) << text;
            EXPECT_EQ(text.find(": start\n"), std::string::npos) << text;
        }
    }
}

TEST_F(UserPeer, APeerThatSkipsAuthenticationGetsNothingDispatched) {
    LogCapture log(D_ALWAYS | D_COMMAND);
    const int queued0 = ResMgrLocalQueue::queuedCount.load();
    ResMgrMachine* m = machine("rmstranger89");
    ASSERT_NE(m, nullptr);
    const long in0 = in(m);
    XdrRecordPeer p = XdrRecordPeer::tcp(StrangerAddress, "127.0.0.1", port_);
    ASSERT_TRUE(p.connected());
    // The first test gets an answer to this same command, so what differs here is the missing
    // authentication and not the request.
    request(p, QueryJobsCmd, QV_XactCommand, SEC_NOT_SET, nullptr);
    EXPECT_TRUE(p.closedByPeer());
    const std::string text = log.take();
    EXPECT_NE(text.find("Connection from rmstranger89 (127.0.0.89) refused: the peer skipped the handshake.\n"),
              std::string::npos)
        << text;
    // The handler lines in the first test's table begin with this mark, so its absence covers any
    // handler and not just the one for this command.
    EXPECT_EQ(text.find("@@@"), std::string::npos) << text;
    EXPECT_EQ(in(m), in0);
    EXPECT_EQ(ResMgrLocalQueue::queuedCount.load(), queued0);
}

}  // namespace
