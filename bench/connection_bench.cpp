// What a new connection between daemons costs: connect, the handshake,
// one transaction with its answer, and command 0. Run it beside a build
// configured with -DQV_STREAM_HANDSHAKE=OFF to see the handshake's share;
// BM_HandshakeMacs is the MAC work alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/BenchHosts.h"
#include "fwork/CommandDispatcher.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/InboundTransAction.h"
#include "fwork/testing/EchoExchange.h"
#include "fwork/StreamSecurity.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/FileDesc.h"
#include "security/ClusterSecret.h"
#include "security/Handshake.h"

namespace {
// Every name this process looks up comes from its own hosts file.
BenchHosts hosts;
}  // namespace

namespace {

// A daemon in this process: a listener that serves each connection in turn.
class Server {
public:
    // The command is registered and the socket is listening before the worker starts, so a client
    // may connect as soon as the constructor returns; the backlog holds it until accept.
    Server() : table(64) {
        table.initCmd(22, "Echo", CommandDriver<echo_exchange::EchoTransaction>::run);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0, so the system picks a free port, and getsockname below reads back
        // which one.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 16);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        worker = std::thread([this] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                // accept fails once the destructor shuts the socket down. A connection that
                // arrives while stopping is set is closed without being served.
                if (c < 0 || stopping) {
                    if (c >= 0) close(c);
                    return;
                }
                // One connection is served to its end before the next accept, so connections never
                // overlap on the server side.
                ConnectionStream s(new FileDesc(c), 0);
                CommandDispatcher::serve(s, nullptr, table, nullptr);
            }
        });
    }
    // The flag is set first, so the worker sees it when shutdown wakes it from accept. The
    // descriptor is closed only after the join, since the worker uses it until then.
    ~Server() {
        stopping = true;
        shutdown(fd, SHUT_RDWR);
        worker.join();
        close(fd);
    }
    int port = 0;

private:
    CommandTable table;
    int fd = -1;
    // Atomic because the destructor writes it on one thread while the worker reads it on another.
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// The client side of one connection, from connect to the closing header. Any failing step makes it
// return false.
bool roundTrip(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    ConnectionStream s(new FileDesc(fd), 0);
    TransactionHeader h;
    h.command = 22;
    h.route = 0x22000016u;
    h.version = 238;
    // Chosen before the header is routed, because the header carries it; the closing header below
    // repeats the same value.
    h.security = TransactionSecurity::outboundMethod(s);
    s.encode();
    int v = 41, ack = 0;
    // The order is the protocol: header, security exchange, value, end of record. The && chain
    // stops at the first failure, so nothing further is sent after it.
    bool ok = h.route_header(s) && TransactionSecurity::outbound(s, h) && s.route(v) && s.endofrecord(TRUE);
    s.decode();
    // The same route() call now reads, as the stream was switched to decoding. The server must
    // answer 41 with 42.
    ok = ok && s.route(ack) && s.skiprecord() && ack == 42;
    TransactionHeader eot;
    eot.route = 0x22000000u;
    eot.version = 238;
    eot.security = h.security;
    s.encode();
    return ok && eot.route_header(s) && s.endofrecord(TRUE);
}

void BM_NewConnectionRoundTrip(benchmark::State& state) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/connection_bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string secret = std::string(dir) + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0 || StreamSecurity::setupDaemon(secret.c_str()) != 0) {
        state.SkipWithError("no cluster secret");
        return;
    }
    {
        // The inner block ends the server, and joins its worker, before StreamSecurity is reset
        // and the secret file is removed.
        Server server;
        for (auto _ : state)
            if (!roundTrip(server.port)) state.SkipWithError("round trip failed");
    }
    state.SetLabel(StreamSecurity::handshakeBuilt() ? "with handshake" : "without handshake");
    StreamSecurity::reset();
    unlink(secret.c_str());
    rmdir(dir);
}
// Real time, because the server's half of the work runs on another thread, which the benchmark
// thread's CPU time would not include.
BENCHMARK(BM_NewConnectionRoundTrip)->UseRealTime();

void BM_HandshakeMacs(benchmark::State& state) {
    ClusterSecret s("0123456789abcdef0123456789abcdef0123456789abcdef", 48);
    // The first three values are the command, route and version that roundTrip sends.
    HandshakeHeader h{22, 0x22000016u, 238, 1};
    unsigned char nc[Handshake::NonceSize] = {1}, ns[Handshake::NonceSize] = {2};
    HmacSha256::Digest d;
    for (auto _ : state) {
        // Each side makes one proof and checks the other's.
        for (int i = 0; i < 2; ++i) {
            // Two proofs in each of two passes make four per iteration, the work of both sides of
            // one connection. No socket or stream is involved.
            Handshake::serverProof(s, h, nc, ns, d);
            Handshake::clientProof(s, h, nc, ns, d);
        }
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_HandshakeMacs);

}  // namespace

BENCHMARK_MAIN();
