#pragma once
// Transactions a node sends to the configuration service of the masters:
// the raw configuration request (79) and the host's deregistration (224).
//
// QvConfigOutboundTx carries the configuration servers by name and counts
// its failed attempts. After each failed attempt reInit moves the
// transaction to the next server, round the list, until the limit of
// attempts is spent. The default limit gives every server one attempt.
#include <vector>

#include "fwork/OutboundTransAction.h"
#include "util/SimpleVector.h"
#include "util/String.h"

struct datum;
class Machine;

class QvConfigOutboundTx : public OutboundTransAction {
public:
    static constexpr int DefaultServicePort = 9601;
    static constexpr const char* ServiceName = "MasterConfigService";
    // The attempt limit a host registration ("-s") asks for.
    static constexpr int RegisterAttemptLimit = 5;

    QvConfigOutboundTx(int command, const std::vector<string>& servers);
    ~QvConfigOutboundTx() override;

    const std::vector<string>& servers() const { return servers_; }
    // The first server's machine record; null when its name is empty.
    Machine* firstServer();
    // The server after the current one, round the list, skipping empty
    // names; null when there is none.
    Machine* nextServer();

    // The failed attempts so far.
    int attempts() const { return attempts_; }
    int attemptLimit() const { return limit_; }
    void attemptLimit(int n) { limit_ = n; }
    // True when every allowed attempt failed.
    bool exhausted() const { return gave_up_; }

    int reInit(int attempt) override;

    // Queues t to its first server (else its next) on port (the default port
    // when negative) and returns once the queue ran it: 0 when a server took
    // it, -1 when none could. register_host raises the attempt limit. The
    // caller holds its own reference on t.
    static int sendToConfigServer(QvConfigOutboundTx* t, int port, bool register_host);

protected:
    const char* currentHost() const;

private:
    std::vector<string> servers_;
    size_t current_ = 0;
    int attempts_ = 0;
    int limit_;
    bool gave_up_ = false;
};

// 79: asks a master for the eight raw configuration buffers. They are
// moved into the caller's list only when all eight arrived whole; any other
// answer leaves that list as it was.
class RawConfigOutboundTx : public QvConfigOutboundTx {
public:
    static constexpr int BufferCount = 8;

    RawConfigOutboundTx(const std::vector<string>& servers, SimpleVector<datum>& buffers);
    ~RawConfigOutboundTx() override;

    void do_command() override;

    // The last acknowledgement read (1 before any).
    int ack() const { return ack_; }
    bool received() const { return received_; }

    // Fetches the buffers from the first server that answers: 0 with eight
    // buffers in out; -1 when no server could be reached (logged); 1 when a
    // server answered without them. out is untouched unless 0.
    static int fetch(const std::vector<string>& servers, int port, bool register_host, SimpleVector<datum>& out);

private:
    SimpleVector<datum>& buffers_;
    int ack_ = 1;
    bool received_ = false;
};

// 224: asks the master to deregister this host; an empty body, no answer.
class DeregisterHostTx : public QvConfigOutboundTx {
public:
    explicit DeregisterHostTx(const std::vector<string>& servers);
    ~DeregisterHostTx() override;

    void do_command() override;
};

// Frees the bytes of every datum and empties the list.
void clearDatumList(SimpleVector<datum>& list);
