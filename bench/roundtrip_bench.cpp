// Round trips of a one-integer transaction over loopback: the framework on
// both sides (a listener of the frame with its command table; a client that
// sends the header and an outbound transaction and reads the one-int
// answer), on one connection and on a fresh connection each time, beside a
// plain socket ping-pong of the same bytes. No security layer is installed,
// so the header announces no method and no handshake runs.
//
// The fresh-connection cases run a fixed number of iterations so that the
// closed connections cannot use up the ephemeral ports.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/BenchHosts.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/InboundTransAction.h"
#include "fwork/testing/EchoExchange.h"
#include "fwork/InetListenInfo.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"
#include "fwork/QvSocket.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/FileDesc.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {
// Every name this process looks up comes from its own hosts file.
BenchHosts hosts;
}  // namespace

namespace {

constexpr int kCommand = 22;
constexpr int kFreshIterations = 3000;

class Daemon : public QvNetProcess {
public:
    Daemon() {
        initCommandTable();
        command_table->initCmd(kCommand, "Echo", CommandDriver<echo_exchange::EchoTransaction>::run);
    }
};

// The client's transaction. Client and server share this process, so the
// client leaves the control token to the server's handler.
class Ping : public OutboundTransAction {
public:
    Ping() : OutboundTransAction(kCommand, SockStream) {
        origin(2);
        destination(12);
    }
    void set_thread_control() override {}
    void do_command() override {
        int v = 41;
        stream->encode();
        if (!stream->route(v) || !stream->endofrecord(TRUE) || !receive_ack(ack) || ack != 42) status_ = 0;
    }
    int ack = 0;
};

bool sendHeader(QvStream& s, int command, RouteFlag_t route) {
    TransactionHeader h;
    h.command = command;
    h.route = route;
    h.version = TransAction::CurrentVersion;
    h.security = TransactionSecurity::outboundMethod(s);
    s.routeFlag(route);
    s.encode();
    return h.route_header(s) && TransactionSecurity::outbound(s, h);
}

// One transaction on the stream, as a machine queue sends it.
bool transact(ConnectionStream& s, Ping& t) { return sendHeader(s, kCommand, t.routeFlag()) && t.executeCommand(&s); }

void endTransmission(ConnectionStream& s) {
    if (sendHeader(s, 0, 0x2C000000u)) s.endofrecord(TRUE);
}

// Waits for the server to close first, so the closed connection's wait
// stays on the server's side.
void awaitClose(int fd) {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
}

// The same bytes as the framework sends and answers: the request record
// (header of command 22 and the int), the answer record, the end record.
const unsigned char kRequest[] = {0x80, 0, 0, 20, 0, 0, 0, 22, 0x2C, 0, 0, 22, 0, 0, 0, 238, 0, 0, 0, 0, 0, 0, 0, 41};
const unsigned char kAnswer[] = {0x80, 0, 0, 4, 0, 0, 0, 42};
const unsigned char kEnd[] = {0x80, 0, 0, 16, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0, 0, 238, 0, 0, 0, 0};

bool readAll(int fd, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
    return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// Answers each request record with the answer record; closes after the end
// record.
void plainConnection(int fd) {
    unsigned char mark[4], body[64];
    for (;;) {
        if (!readAll(fd, mark, 4)) break;
        size_t len = ((mark[0] & 0x7F) << 24) | (mark[1] << 16) | (mark[2] << 8) | mark[3];
        if (len > sizeof body || !readAll(fd, body, len)) break;
        if (len == 16 && body[3] == 0) break;  // command 0
        if (!writeAll(fd, kAnswer, sizeof kAnswer)) break;
    }
    ::close(fd);
}

class PlainServer {
public:
    PlainServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socket_ = QvSocket::listenInet(reinterpret_cast<sockaddr*>(&a), sizeof a, 128);
        port_ = socket_ ? socket_->localPort() : -1;
        acceptor_ = std::thread([this] {
            for (;;) {
                sockaddr_storage peer;
                socklen_t len;
                int fd = socket_->accept(peer, len);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                {
                    std::lock_guard<std::mutex> g(lock_);
                    ++active_;
                }
                std::thread([this, fd] {
                    plainConnection(fd);
                    std::lock_guard<std::mutex> g(lock_);
                    --active_;
                    idle_.notify_all();
                }).detach();
            }
        });
    }
    ~PlainServer() {
        stopping_ = true;
        int fd = QvSocket::connectInet("127.0.0.1", port_, AF_INET, 5000);
        if (fd >= 0) ::close(fd);
        acceptor_.join();
        std::unique_lock<std::mutex> lk(lock_);
        idle_.wait(lk, [this] { return active_ == 0; });
        delete socket_;
    }
    int port() const { return port_; }

private:
    QvSocket* socket_ = nullptr;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable idle_;
    int active_ = 0;  // under lock_ once the acceptor has started
};

Daemon* daemon_process = nullptr;
int framework_port = -1;
PlainServer* plain_server = nullptr;

void roundTrips(benchmark::State& state) {
    state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_FrameworkOneConnection(benchmark::State& state) {
    int fd = QvSocket::connectInet("127.0.0.1", framework_port, AF_INET, 5000);
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    ConnectionStream s(new FileDesc(fd), 0);
    // Reference counted: the last release deletes it.
    auto* t = new Ping;
    t->get_ref(nullptr);
    for (auto _ : state) {
        if (!transact(s, *t)) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    endTransmission(s);
    awaitClose(fd);
    roundTrips(state);
    t->rel_ref(nullptr);
}
BENCHMARK(BM_FrameworkOneConnection)->UseRealTime();

void BM_FrameworkFreshConnections(benchmark::State& state) {
    // Reference counted: the last release deletes it.
    auto* t = new Ping;
    t->get_ref(nullptr);
    for (auto _ : state) {
        int fd = QvSocket::connectInet("127.0.0.1", framework_port, AF_INET, 5000);
        if (fd < 0) {
            state.SkipWithError("no connection");
            break;
        }
        ConnectionStream s(new FileDesc(fd), 0);
        bool ok = transact(s, *t);
        endTransmission(s);
        awaitClose(fd);
        if (!ok) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    roundTrips(state);
    t->rel_ref(nullptr);
}
BENCHMARK(BM_FrameworkFreshConnections)->Iterations(kFreshIterations)->UseRealTime();

void BM_PlainOneConnection(benchmark::State& state) {
    int fd = QvSocket::connectInet("127.0.0.1", plain_server->port(), AF_INET, 5000);
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    unsigned char answer[sizeof kAnswer];
    for (auto _ : state) {
        if (!writeAll(fd, kRequest, sizeof kRequest) || !readAll(fd, answer, sizeof answer) ||
            std::memcmp(answer, kAnswer, sizeof answer) != 0) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    writeAll(fd, kEnd, sizeof kEnd);
    awaitClose(fd);
    ::close(fd);
    roundTrips(state);
}
BENCHMARK(BM_PlainOneConnection)->UseRealTime();

void BM_PlainFreshConnections(benchmark::State& state) {
    unsigned char answer[sizeof kAnswer];
    for (auto _ : state) {
        int fd = QvSocket::connectInet("127.0.0.1", plain_server->port(), AF_INET, 5000);
        bool ok = fd >= 0 && writeAll(fd, kRequest, sizeof kRequest) && readAll(fd, answer, sizeof answer) &&
                  writeAll(fd, kEnd, sizeof kEnd);
        if (fd >= 0) {
            awaitClose(fd);
            ::close(fd);
        }
        if (!ok) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    roundTrips(state);
}
BENCHMARK(BM_PlainFreshConnections)->Iterations(kFreshIterations)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    daemon_process = new Daemon;
    auto* li = new InetListenInfo(0, "bench");
    if (daemon_process->startListener(li) != 0) return 1;
    framework_port = li->port();
    plain_server = new PlainServer;
    if (plain_server->port() < 0) return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    delete plain_server;
    delete daemon_process;
    return 0;
}
