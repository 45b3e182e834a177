#pragma once
// What the order tests share: short queue retries, users as peers, and one
// request run through a real handler over a socket pair.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fwork/CommandDriver.h"
#include "fwork/ConnectionStream.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "job/Credential.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMachine.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "security/PeerIdentity.h"
#include "standins/peer/Peer.h"

namespace ordertest {

constexpr int NoAnswer = -99;

inline bool eventually(const std::function<bool()>& f, int ms = 120000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// An authenticated local user; an unknown name gets ids no account has.
inline PeerIdentity user(const char* name) {
    PeerIdentity p;
    p.kind = PeerIdentity::User;
    struct passwd* pw = getpwnam(name);
    p.uid = pw != nullptr ? pw->pw_uid : 99999;
    p.gid = pw != nullptr ? pw->pw_gid : 99999;
    p.userName = name;
    return p;
}

// Decodes the object a peer received.
template <class T>
T* decoded(const Received& r) {
    T* out = nullptr;
    BodyReader b = r.reader();
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        out = dynamic_cast<T*>(e);
        if (out == nullptr) Element::discard(e);
        return out != nullptr;
    });
    return out;
}

// One port on every host: picked again while another test holds the number
// on one of them; -1 when none was found.
inline int listenAll(std::unique_ptr<Peer>* peers, const char* const* hosts, int n) {
    int port = -1;
    for (int tries = 0; tries < 20 && port <= 0; ++tries) {
        for (int i = 0; i < n; ++i) peers[i] = std::make_unique<Peer>();
        port = peers[0]->listenTcp(hosts[0]);
        for (int i = 1; i < n && port > 0; ++i)
            if (peers[i]->listenTcp(hosts[i], port) != port) port = -1;
    }
    return port;
}

// The schedd's own machines, jobs and steps, before any is made.
inline void installCreators() {
    ScheddMachine::installCreator();
    RkJob::installCreator();
    RkStep::installCreator();
}

// A job of this schedd owned by owner, "prefix.number", with one step
// "prefix.number.0"; the caller holds the job.
inline RkJob* ownedJob(const char* prefix, int number, Job::step_type type, const char* owner, RkStep*& step) {
    RkJob* job = new RkJob();
    job->get_ref("test");
    job->id(string((std::string(prefix) + "." + std::to_string(number)).c_str()));
    job->stepType(type);
    job->schedulerId(string(RkDaemon::OwnSchedulerId));
    Credential* c = new Credential();
    c->userName(string(owner));
    job->credential(*c);
    step = new RkStep();
    step->id(string((std::string(prefix) + "." + std::to_string(number) + ".0").c_str()));
    job->addStep(step);
    return job;
}

// Queues retry within milliseconds during a test.
class FastRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = MachineQueue::retry_base_ms;
        MachineQueue::retry_base_ms = 10;
        MachineQueue::retry_max_ms = 20;
    }
    void TearDown() override {
        MachineQueue::retry_base_ms = saved_;
        MachineQueue::retry_max_ms = 60000;
    }
    int saved_ = 0;
};

// Also a cluster secret for the suite, its key starting with the suite's own
// four bytes.
template <unsigned char K0, unsigned char K1, unsigned char K2, unsigned char K3>
class SealedOrderTest : public FastRetryTest {
protected:
    static void SetUpTestSuite() {
        static const unsigned char key[32] = {K0, K1, K2, K3, 2, 8, 3, 5, 6, 0, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        ClusterSecret::install(std::make_shared<ClusterSecret>(key, sizeof key));
    }
    static void TearDownTestSuite() { ClusterSecret::install(nullptr); }
};

// One order that is not answered: e goes to Handler as peer who connected
// from host from.
template <class Handler>
void order(Element* e, const PeerIdentity& who, const char* from) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    QvStream client(new FileDesc(sv[0]), 30);
    ConnectionStream server(new FileDesc(sv[1]), 30);
    client.setCommonVersion(238);
    server.setCommonVersion(238);
    server.setSecured(0, who);
    client.encode();
    ASSERT_TRUE(client.route(e));
    ASSERT_TRUE(client.endofrecord(TRUE));
    server.decode();
    CommandDriver<Handler>::run(server, Machine::get_machine(from), nullptr);
}

// One request that write puts on the wire, run by Handler as peer who
// connected from host from; the requester's end, for reading the answer.
template <class Handler>
std::unique_ptr<QvStream> request(const PeerIdentity& who, const char* from,
                                  const std::function<void(QvStream&)>& write) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    auto client = std::make_unique<QvStream>(new FileDesc(sv[0]), 30);
    client->setCommonVersion(238);
    {
        ConnectionStream server(new FileDesc(sv[1]), 30);
        server.setCommonVersion(238);
        server.setSecured(0, who);
        client->encode();
        write(*client);
        EXPECT_TRUE(client->endofrecord(TRUE));
        server.decode();
        CommandDriver<Handler>::run(server, Machine::get_machine(from), nullptr);
    }
    client->decode();
    return client;
}

// The int answered, or NoAnswer.
inline int answerOf(QvStream& s) {
    int ack = NoAnswer;
    if (!xdr_int(s.xdrs(), &ack)) ack = NoAnswer;
    return ack;
}

}  // namespace ordertest
