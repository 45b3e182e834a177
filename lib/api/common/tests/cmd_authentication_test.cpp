// Sealed command parameters and submitted jobs, checked against the peer the
// security layer established on a real socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "api/common/CkptParms.h"
#include "api/common/CmdAuthentication.h"
#include "fwork/ConnectionStream.h"
#include "fwork/InboundTransAction.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/tests/MemoryWire.h"
#include "sdo/stream/FileDesc.h"
#include "security/ClusterSecret.h"
#include "security/ParmsSeal.h"
#include "security/PeerIdentity.h"
#include "thread/tests/LogCapture.h"

namespace {

// Drives checkCmdParms, enCryptData and deCryption against streams on socket pairs whose peer each
// test sets through setSecured. The fixture writes two cluster secrets to a temporary directory
// and loads one through StreamSecurity, process-wide state that both sealing and checking use.
// Parameters and jobs pass through modeltest::roundTrip before they are judged, so the checks see
// a decoded object and not the one that was filled. A daemon's parameters stand or fall by their
// seal, a user's by matching its own uid and name, and a job by its owner or a daemon peer.
PeerIdentity userPeer(uid_t uid, const char* name) {
    PeerIdentity p;
    p.kind = PeerIdentity::User;
    p.uid = uid;
    p.gid = 100;
    p.userName = name;
    return p;
}

class CmdAuthentication : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/cmd_authentication_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(ClusterSecret::create((dir + "/secret").c_str()), 0);
        ASSERT_EQ(ClusterSecret::create((dir + "/other").c_str()), 0);
        // Has to come before parms() is asked for a seal, since enCryptData fails in a process
        // that holds no secret.
        ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/secret").c_str()), 0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        far = fds[1];
        stream = std::make_unique<ConnectionStream>(new FileDesc(fds[0]), 0);
    }
    // GoogleTest runs this even when an assertion in SetUp failed, so far may still be -1 and dir
    // still empty.
    void TearDown() override {
        stream.reset();
        if (far >= 0) close(far);
        StreamSecurity::reset();
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    // Parameters as a sender fills them, sealed when asked.
    static CkptParms* parms(int command, uid_t uid, const char* name, time_t stamp, bool seal) {
        auto* p = new CkptParms(CMD_FROM_SCHEDD);
        p->setCmd(command);
        p->setUid(uid);
        p->setName(name);
        p->setTimeStamp(stamp);
        p->stepId = "nodea.1.0";
        // Sealing comes last because the seal covers the command, uid, name and time stamp;
        // setting one of them afterwards breaks it, which is what the tamper cases do. EXPECT is
        // used since ASSERT cannot return from a function that gives back a value.
        if (seal) {
            EXPECT_EQ(enCryptData(p, p->encryptionData()), 0);
        }
        return p;
    }

    // What arrives after the wire.
    static CkptParms* arrived(CkptParms* sent) {
        // Consumes sent: it is discarded once the copy exists, and the caller must discard the
        // result. An object of another type is discarded here and gives null.
        Element* e = modeltest::roundTrip(sent);
        Element::discard(sent);
        auto* p = dynamic_cast<CkptParms*>(e);
        if (!p && e) Element::discard(e);
        return p;
    }

    std::string dir;
    int far = -1;
    std::unique_ptr<ConnectionStream> stream;
};

TEST_F(CmdAuthentication, ParametersFromADaemonMustCarryAHoldingSeal) {
    stream->setSecured(SEC_QUARV, PeerIdentity::daemon());
    const time_t now = time(nullptr);
    // The oldest age still accepted follows from the stream timeout. The two cases around it stay
    // five seconds off the limit: a stamp of now - oldest + 5 leaves the test five seconds to
    // reach the check before that seal expires.
    const int oldest = ParmsSeal::maxAge(NetRecordStream::timeout_interval);
    struct Case {
        const char* what;
        CkptParms* sent;
        // Runs on the received copy, after the wire, so the seal still belongs to the values
        // before the change.
        void (*tamper)(CkptParms*);
        int rc;
        const char* why;  // the logged reason when refused
    } cases[] = {
        {"sealed", parms(94, 1234, "alice", now, true), nullptr, 0, nullptr},
        // Forwarded as they arrived: sealed for 142, now carried by 35.
        {"sealed for another command", parms(142, 1234, "alice", now, true), nullptr, 0, nullptr},
        {"a forward and three retries old", parms(142, 1234, "alice", now - oldest + 5, true), nullptr, 0, nullptr},
        {"too old", parms(94, 1234, "alice", now - oldest - 5, true), nullptr, -1, "the parameters' seal is too old"},
        {"from the future", parms(94, 1234, "alice", now + 3600, true), nullptr, -1,
         "the parameters' time stamp lies in the future"},
        {"unsealed", parms(94, 1234, "alice", now, false), nullptr, -1, "the parameters carry no seal"},
        {"user renamed", parms(94, 1234, "alice", now, true), [](CkptParms* p) { p->setName("root"); }, -1,
         "the parameters' seal does not match"},
        {"uid changed", parms(94, 1234, "alice", now, true), [](CkptParms* p) { p->setUid(0); }, -1,
         "the parameters' seal does not match"},
        {"command changed", parms(94, 1234, "alice", now, true), [](CkptParms* p) { p->setCmd(58); }, -1,
         "the parameters' seal does not match"},
        {"restamped", parms(94, 1234, "alice", now, true), [](CkptParms* p) { p->setTimeStamp(p->getTimeStamp() + 1); },
         -1, "the parameters' seal does not match"},
        {"seal cut short", parms(94, 1234, "alice", now, true),
         [](CkptParms* p) { p->encryptionData().remove(p->encryptionData().size() - 1); }, -1,
         "the parameters' seal does not match"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CkptParms* p = arrived(c.sent);
        ASSERT_NE(p, nullptr);
        if (c.tamper) c.tamper(p);
        // Starts after the tampering and just before the check, so the captured text is what the
        // check itself logs.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(checkCmdParms(*stream, p), c.rc);
        std::string text = log.take();
        if (c.why) {
            EXPECT_NE(text.find(std::string("from local socket refused: ") + c.why), std::string::npos) << text;
        } else {
            // Accepted parameters must log nothing at this level.
            EXPECT_EQ(text, "");
        }
        Element::discard(p);
    }
}

TEST_F(CmdAuthentication, SealsNeedTheSameSecretAndATimeStamp) {
    stream->setSecured(SEC_QUARV, PeerIdentity::daemon());
    // Sealed without a time stamp: stamped when sealed, so it can be checked.
    const time_t before = time(nullptr);
    CkptParms* p = arrived(parms(94, 1234, "alice", 0, true));
    ASSERT_NE(p, nullptr);
    // The stamp given at sealing must also survive the wire, as the receiver checks the seal and
    // its age with it.
    EXPECT_GE(p->getTimeStamp(), before);
    EXPECT_EQ(p->encryptionData().size(), static_cast<int>(ParmsSeal::Words));
    EXPECT_EQ(checkCmdParms(*stream, p), 0);
    Element::discard(p);

    // Sealed in another cluster.
    StreamSecurity::reset();
    // One secret is in force at a time, so foreign is sealed under the second and the first is
    // loaded again before the check. The stamp is fresh, which leaves the secret as the cause of
    // the refusal.
    ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/other").c_str()), 0);
    CkptParms* foreign = parms(94, 1234, "alice", time(nullptr), true);
    StreamSecurity::reset();
    ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/secret").c_str()), 0);
    p = arrived(foreign);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(checkCmdParms(*stream, p), -1);

    // A process without a secret seals nothing.
    StreamSecurity::reset();
    // p still carries the foreign seal here, so the size of 0 below shows that a failed sealing
    // empties the words and leaves no old seal behind.
    EXPECT_EQ(enCryptData(p, p->encryptionData()), -1);
    EXPECT_EQ(p->encryptionData().size(), 0);
    EXPECT_EQ(enCryptData(nullptr, p->encryptionData()), -1);
    Element::discard(p);
}

TEST_F(CmdAuthentication, AUserMayOnlyNameItself) {
    // With a user as the peer no seal is asked for: every row below goes unsealed, and uid and
    // name must both match the peer.
    stream->setSecured(SEC_NOT_SET, userPeer(1234, "alice"));
    const time_t now = time(nullptr);
    struct Case {
        const char* what;
        uid_t uid;
        const char* name;
        int rc;
    } cases[] = {
        {"itself, unsealed", 1234, "alice", 0},
        {"another user", 0, "root", -1},
        {"another uid under its name", 0, "alice", -1},
        {"its uid under another name", 1234, "bob", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CkptParms* p = arrived(parms(94, c.uid, c.name, now, false));
        ASSERT_NE(p, nullptr);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(checkCmdParms(*stream, p), c.rc);
        if (c.rc != 0) {
            EXPECT_NE(log.take().find("refused: user alice named user " + std::string(c.name)), std::string::npos);
        }
        Element::discard(p);
    }
    // A stream the layer has not established speaks for nobody.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ConnectionStream fresh(new FileDesc(fds[0]), 0);
    // Sealed and correctly named, so the refusal can only come from the stream, which never had
    // setSecured called.
    CkptParms* p = arrived(parms(94, 1234, "alice", now, true));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(checkCmdParms(fresh, p), -1);
    Element::discard(p);
    // fds[0] was handed to the stream's FileDesc, so only the far end is closed by hand.
    close(fds[1]);
}

// Runs deCryption(job) as the handler of a transaction on this thread would.
class JobArrival : public InboundTransAction {
public:
    JobArrival(QvStream& s, Job* j) : InboundTransAction(s, nullptr), job(j) {}
    void set_thread_control() override {}
    // This form of deCryption is given no stream; it has to find the peer through the transaction
    // running on the thread.
    void do_command() override { rc = deCryption(job); }
    Job* job;
    // Starts at 1, which no case expects, so a do_command() that never ran cannot pass for a
    // result.
    int rc = 1;
};

TEST_F(CmdAuthentication, AJobHoldsForItsOwnerOrAForwardingDaemon) {
    struct Case {
        const char* what;
        PeerIdentity submitter;
        uid_t ownerUid;
        const char* ownerName;
        int rc;
    } cases[] = {
        {"owner submits", userPeer(1234, "alice"), 1234, "alice", 0},
        {"another user's job", userPeer(1234, "alice"), 1235, "bob", -1},
        {"owner's name, another uid", userPeer(1234, "alice"), 0, "alice", -1},
        {"a daemon forwards it", PeerIdentity::daemon(), 1235, "bob", 0},
        {"nobody established", PeerIdentity(), 1234, "alice", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ConnectionStream s(new FileDesc(fds[0]), 0);
        // For the Unknown row setSecured is skipped altogether, which leaves the stream as it was
        // constructed.
        if (c.submitter.kind != PeerIdentity::Unknown) s.setSecured(SEC_QUARV, c.submitter);
        Job* job = new Job;
        job->id("nodea.7");
        Credential* cred = new Credential;
        cred->uid(c.ownerUid);
        cred->userName(c.ownerName);
        job->credential(*cred);
        Element* back = modeltest::roundTrip(job);
        Element::discard(job);
        Job* got = dynamic_cast<Job*>(back);
        ASSERT_NE(got, nullptr);
        ASSERT_NE(got->credential(), nullptr);

        LogCapture log(D_ALWAYS);
        // Both forms must agree: first with the stream passed in, then through a transaction on
        // the same stream. The log is taken after both.
        EXPECT_EQ(deCryption(s, got), c.rc);
        JobArrival t(s, got);
        t.reExecute();
        EXPECT_EQ(t.rc, c.rc);
        std::string text = log.take();
        if (c.rc != 0) {
            EXPECT_NE(text.find("A job owned by " + std::string(c.ownerName)), std::string::npos) << text;
        }
        Element::discard(got);
        close(fds[1]);
    }
    // Off a transaction, or without an owner, nothing holds.
    Job bare;
    EXPECT_EQ(deCryption(&bare), -1);
    // With a daemon as the peer, which may forward another's job, the refusals below come from the
    // missing owner and the null job.
    stream->setSecured(SEC_QUARV, PeerIdentity::daemon());
    EXPECT_EQ(deCryption(*stream, &bare), -1);
    EXPECT_EQ(deCryption(*stream, nullptr), -1);
}

}  // namespace
