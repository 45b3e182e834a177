#pragma once
// The adapter heartbeat map the region manager hands a startd: the pairs
// (interface of the machine, interface of the region manager) on a shared
// subnet, the port the datagrams go to and the seconds between them. The
// heartbeat code takes the map's lock around it (traced as
// "qvadapterheartbeat in <caller>").
//
// Untagged wire form: int port, int interval, then the pairs (int count,
// then each pair's first and second string).
#include <netinet/in.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fwork/SocketFamily.h"
#include "util/RoutableContainer.h"
#include "util/String.h"

class QvStream;
class ReplayCache;

// The wire form of a string-pair container: the count, then each pair. A
// decode inserts each pair read at the next place from the front, so an
// empty container gets them in wire order. 1 when all went, 0 at the first
// failure.
int routeStringPairs(QvStream& s, StringPairContainer& c);

class QvAdapterHeartbeat {
public:
    QvAdapterHeartbeat() = default;
    QvAdapterHeartbeat(const QvAdapterHeartbeat&) = delete;
    QvAdapterHeartbeat& operator=(const QvAdapterHeartbeat&) = delete;

    void readLock(const char* caller);
    void writeLock(const char* caller);
    void unLock(const char* caller);

    // Seconds between heartbeats.
    int interval() const { return interval_; }
    void interval(int s) { interval_ = s; }
    int port() const { return port_; }
    void setHeartbeatPort(int p) {
        std::lock_guard<std::mutex> g(value_lock_);
        port_ = p;
    }
    void setHeartbeatInterval(int s) {
        std::lock_guard<std::mutex> g(value_lock_);
        interval_ = s;
    }

    void insertHeartbeatPair(const string& first, const string& second);
    const StringPairContainer& pairs() const { return pairs_; }
    void clearEntries() { pairs_.container().clear(); }
    int entryCount() const { return static_cast<int>(pairs_.container().size()); }

    // The subnet address of an address and netmask text of the family: 1,
    // or -1 when either text is not an address of the family.
    static int getSubnet(const char* address, const char* netmask, in6_addr* out, SocketFamily f);
    // The text of a subnet address (as getSubnet left it); "" on failure.
    static string subnetText(const in6_addr& subnet, SocketFamily f);
    // The subnet text of an address and netmask; "" when none.
    static string subnetOf(const string& address, const string& netmask, SocketFamily f);
    // Positive when both subnet addresses are the same subnet.
    int matchSubnet(const in6_addr* a, const in6_addr* b, SocketFamily f) const;

    // The heartbeat datagram: its six fixed bytes, then a MAC trailer over
    // them, the sending interface's address text and a NUL.
    static constexpr const char* HEARTBEAT_STRING = "QV_HB\n";
    static constexpr size_t HeartbeatStringLength = 6;
    // What a receiver reads of a datagram.
    static constexpr size_t MaxDatagram = 128;
    // False without a cluster secret.
    static bool sealDatagram(const string& from, time_t now, std::vector<unsigned char>& out);
    // The trailer check of a datagram that begins with the fixed bytes: ""
    // when it holds and names source, else why it does not.
    static std::string openDatagram(const unsigned char* d, size_t n, const char* source, ReplayCache& seen,
                                    time_t now);

    // Traces the map under flags.
    void dump(uint64_t flags) const;
    // The untagged form (above); 1 when it all went.
    int routeFastPath(QvStream& s);

private:
    std::shared_mutex lock_;
    // Whether the hold is shared, for unLock.
    thread_local static bool shared_hold_;
    std::mutex value_lock_;
    int interval_ = 0;
    int port_ = 0;
    StringPairContainer pairs_;
};
