// What the dispatcher makes of what a peer sends: good records, command 0,
// numbers it does not serve, garbage, and records broken off or cut short.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fwork/CommandDispatcher.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/InboundTransAction.h"
#include "fwork/testing/EchoExchange.h"
#include "fwork/Machine.h"
#include "sdo/stream/FileDesc.h"
#include "thread/tests/LogCapture.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void put(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

// One record in one fragment: its length is what the words take, unless
// claimed says otherwise (a fragment that promises more than it holds).
Bytes record(std::vector<uint32_t> words, long claimed = -1, bool last = true) {
    Bytes b;
    uint32_t len = claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(words.size() * 4);
    put(b, (last ? 0x80000000u : 0u) | len);
    for (uint32_t w : words) put(b, w);
    return b;
}

std::vector<uint32_t> header(int command, int version = 238, int security = 0) {
    return {static_cast<uint32_t>(command), 0x2C000000u | (static_cast<uint32_t>(command) & 0xFFFFFF),
            static_cast<uint32_t>(version), static_cast<uint32_t>(security)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The bytes without their last n.
Bytes cut(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

std::vector<uint32_t> with(std::vector<uint32_t> a, std::vector<uint32_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* what;
    Bytes sent;
    bool close_after;  // the peer closes once it has sent
    CommandDispatcher::ConnectionEnd end;
    int served, acks, failed_in;
    const char* log;  // a text the log must hold, or null
    int version;      // the peer's last known version afterwards
};

TEST(Dispatcher, WhatPeersSend) {
    Bytes garbage = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'};
    std::string text_request = "GET /index.html HTTP/1.0\r\n\r\n";
    Bytes long_garbage(text_request.begin(), text_request.end());
    Case cases[] = {
        {"one transaction, then command 0", cat({record(with(header(22), {5})), record(header(0))}), false,
         CommandDispatcher::ENDED_BY_EOT, 1, 1, 0, nullptr, 238},
        {"two transactions on one connection", cat({record(with(header(22), {5})), record(with(header(22, 201), {6})),
                                                     record(header(0))}),
         false, CommandDispatcher::ENDED_BY_EOT, 2, 2, 0, nullptr, 201},
        {"a peer that hangs up between records", record(with(header(22), {5})), true,
         CommandDispatcher::PEER_CLOSED, 1, 1, 0, nullptr, 238},
        {"an unregistered number", cat({record(with(header(50), {5})), record(with(header(22), {5}))}), false,
         CommandDispatcher::UNKNOWN_COMMAND, 0, 0, 0, "Received unknown command 50 ", -1},
        {"the count itself", record(with(header(271), {5})), false, CommandDispatcher::UNKNOWN_COMMAND, 0, 0, 0,
         "Received unknown command 271 ", -1},
        {"a number above the table", record(with(header(272), {5})), false, CommandDispatcher::UNKNOWN_COMMAND, 0, 0,
         0, "Received unknown command 272 ", -1},
        {"a negative number", record(with(header(-1), {5})), false, CommandDispatcher::UNKNOWN_COMMAND, 0, 0, 0,
         "Received unknown command -1 ", -1},
        // "GET " reads as a fragment of a gigabyte: the rest is too short for a header...
        {"a short text instead of records", garbage, true, CommandDispatcher::BAD_HEADER, 0, 0, 0,
         "Unable to read a transaction header", -1},
        // ... or a header of letters, whose security method is refused first.
        {"a longer text instead of records", long_garbage, true, CommandDispatcher::REFUSED, 0, 0, 0,
         "Security method 1213486160 ", -1},
        {"a record too short for a header", record({22, 0x2C000016u}), false, CommandDispatcher::BAD_HEADER, 0, 0, 0,
         "Unable to read a transaction header", -1},
        {"a header broken off", cut(record(header(22)), 10), true,
         CommandDispatcher::BAD_HEADER, 0, 0, 0, "Unable to read a transaction header", -1},
        // The fragment promises the body's four bytes; two arrive.
        {"a peer that closes mid-record", cut(record(with(header(22), {5})), 2), true,
         CommandDispatcher::TRANSACTION_FAILED, 1, 0, 1, nullptr, 238},
        {"a record cut short before its body", cat({record(header(22)), record({5})}), false,
         CommandDispatcher::TRANSACTION_FAILED, 1, 0, 1, nullptr, 238},
        {"an unknown security method", record(with(header(22, 238, 3), {5})), false, CommandDispatcher::REFUSED, 0, 0,
         0, "Security method 3 ", -1},
    };
    CommandTable table(271);
    table.initCmd(22, "Echo", CommandDriver<echo_exchange::EchoTransaction>::run);
    static int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        echo_exchange::served() = 0;
        string name("dispatch-peer-");
        name += n++;
        Machine* peer = Machine::get_machine(name.data());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ConnectionStream stream(new FileDesc(sv[0]), 5);
        LogCapture log(D_ALWAYS);
        CommandDispatcher::ConnectionEnd end = CommandDispatcher::PEER_CLOSED;
        std::thread server([&] { end = CommandDispatcher::serve(stream, peer, table, nullptr); });
        ASSERT_EQ(write(sv[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        if (c.close_after) shutdown(sv[1], SHUT_WR);
        server.join();
        std::string text = log.take();
        EXPECT_EQ(end, c.end) << CommandDispatcher::endName(end);
        EXPECT_EQ(echo_exchange::served(), c.served);
        EXPECT_EQ(peer->transactionCounter().getData(TOTAL_IN_TRANSACTIONS), c.served);
        EXPECT_EQ(peer->transactionCounter().getData(FAILED_IN_TRANSACTIONS), c.failed_in);
        EXPECT_EQ(peer->getLastKnownVersion(), c.version);
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        // The answers, and nothing else: the server side is done.
        stream.close();
        Bytes got(64);
        ssize_t total = 0, r;
        while ((r = read(sv[1], got.data() + total, got.size() - total)) > 0) total += r;
        EXPECT_EQ(total, c.acks * 8);
        close(sv[1]);
    }
}

}  // namespace
