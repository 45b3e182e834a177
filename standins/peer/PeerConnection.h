#pragma once
// A stream connection a peer opens to a daemon under test, to send it any
// transaction (well-formed or not) and read what it answers. Transactions
// go as the process's security layer sends them: the first one on the
// connection carries the layer's exchange when there is one.
//
//   auto c = PeerConnection::tcp("127.0.0.1", port, "127.0.0.2");
//   ASSERT_TRUE(c && c->send(Outgoing(PingCmd).putInt(41)));
//   EXPECT_EQ(c->readAck(), 42);
//   c->endOfTransmission();
#include <memory>
#include <optional>
#include <string>

#include "standins/peer/BodyReader.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerStream.h"

class PeerConnection {
public:
    // A TCP connection to host:port (a name or a numeric address), leaving
    // from the numeric address from when given; null when it cannot connect
    // within connect_ms. timeout: seconds a read waits (0: the framework's).
    static std::unique_ptr<PeerConnection> tcp(const char* host, int port, const char* from = nullptr,
                                               int timeout = 0, int connect_ms = 20000);
    static std::unique_ptr<PeerConnection> unixPath(const std::string& path, int timeout = 0,
                                                    int connect_ms = 20000);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // The transaction (header, the layer's exchange, body) as one record, or
    // a further record of the running one (Outgoing::record()).
    bool send(const Outgoing& t);
    // The same, except that the record never ends: what the stream's buffer
    // flushes on its own goes out (all of a body longer than the buffer but
    // its last fragment), then the connection is silent.
    bool sendAllButLastFragment(const Outgoing& t);
    // One int answered, the rest of its record skipped; none when no int came.
    std::optional<int> readAck();
    // The next record whole; none when the connection failed first or the
    // record is longer than limit bytes.
    static constexpr size_t DefaultRecordLimit = 16u << 20;
    std::optional<BodyReader> readRecord(size_t limit = DefaultRecordLimit);
    // Command 0: the end of the conversation.
    bool endOfTransmission();
    // Bytes as they are, at a record boundary.
    bool sendRaw(const void* bytes, size_t n);
    // True when the other side closed the connection within timeout_ms.
    bool waitClosed(int timeout_ms);
    void close();

    PeerStream& stream() { return stream_; }
    int fd() const { return stream_.get_fd(); }

private:
    PeerConnection(int fd, int timeout) : stream_(fd, timeout) {}
    bool sendRecord(const Outgoing& t);

    PeerStream stream_;
};
