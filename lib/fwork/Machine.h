#pragma once
// The framework's record of a host it talks to: its name, the peer's protocol
// version and the connection and transaction counters. The model's machine
// class derives from it and adds the attributes.
//
// Records live in one process-wide table, found by host name (nameCompare:
// case does not matter and a short name matches its qualified forms). The
// table keeps one reference on every record, so a record found there stays
// valid for the life of the process.
#include <cstdint>
#include <mutex>
#include <set>

#include "fwork/PortQueues.h"
#include "fwork/SocketType.h"
#include "fwork/TransActionCounter.h"
#include "sdo/QvSpecification.h"
#include "thread/Semaphore.h"
#include "util/RefCount.h"
#include "util/String.h"

class MachineQueue;
class OutboundTransAction;

class Machine : public RefCount {
public:
    typedef Machine* (*CreateFunction)(const char* name);

    // Port of the masters' stream listener, where queueStreamMaster sends,
    // and of their datagram socket, where queueDgramMaster sends.
    static int master_stream_port;
    static int master_dgram_port;

    explicit Machine(const char* name);
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The record of that name with a reference for the caller (release it with
    // rel_ref), or null when the table has none. The second argument is kept
    // for callers' sake; the reference is always taken.
    static Machine* find_machine(const char* name, int with_ref = 1);
    // The record of that name, made (by the installed creation function) when
    // the table has none; no reference is taken for the caller. Null for a
    // null or empty name.
    static Machine* get_machine(const char* name);
    // Installs the daemon's own creation function (null restores the default).
    static void setCreateFunction(CreateFunction fn);

    // 0 when both name the same host.
    static int nameCompare(const char* a, const char* b);

    const string& name() const { return name_; }

    // Reference traces go out when debug flags 0x200000000 and 0x10000 are both on.
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

    // The peer's last known protocol version, -1 until one is learned.
    int getLastKnownVersion();
    // The version the peer announced last (-1: it announced none).
    int getVersion();
    // Stores v as the current version and marks the protocol attribute
    // changed; v other than -1 also becomes the last known version.
    void setVersion(int v);

    // Marks an attribute changed. The base records the numbers; the model's
    // class keeps its own change bits.
    virtual void setChangeBit(QV_Specification spec);
    virtual int changeBitIsSet(QV_Specification spec);

    TransActionCounter& transactionCounter() { return counters_; }

    // Hands t to the queue of this machine's master (the stream port above):
    // nonzero when queued; a refused transaction is released.
    int queueStreamMaster(OutboundTransAction* t);
    // The same to this machine's master datagram port: t goes as one
    // datagram, and after a failed send its reInit decides.
    int queueDgramMaster(OutboundTransAction* t);

    // Hands t to this machine's queue for the service at port (stream or
    // datagram socket); nonzero when queued. In a single-threaded process
    // the transaction has run, with all its attempts, when this returns.
    int queueTransaction(OutboundTransAction* t, const char* service, int port, SocketType type);

    // Asks that stream connections to this machine's port stay open between
    // batches (MachineQueue), and withdraws one such request; the count of
    // requests left.
    int requestReusableStreams(int port);
    int removeReusableStreamsRequest(int port);

    // Further IPv4 addresses of the host (a parallel step's virtual master),
    // in network order: add gives 1 when the address is held afterwards.
    int add_aux_in_addr_v4(uint32_t addr);
    int remove_aux_in_addr_v4(uint32_t addr);
    bool has_aux_in_addr_v4(uint32_t addr);

private:
    std::mutex aux_lock_;
    std::set<uint32_t> aux_v4_;
    string name_;
    Semaphore protocol_lock_{1, 0};
    int protocol_version_ = -1;
    int last_known_version_ = -1;
    std::mutex changes_lock_;
    std::set<int> changes_;
    TransActionCounter counters_;
    std::mutex queue_lock_;
    PortQueues master_queues_;
    PortQueues master_dgram_queues_;
    PortQueues service_queues_;
    PortQueues service_dgram_queues_;
};
