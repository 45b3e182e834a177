// The heartbeat listener, the adapter status update thread and the status
// sending thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "config/QvAdapterConfig.h"
#include "config/QvAdapterHeartbeat.h"
#include "config/QvCluster.h"
#include "config/QvConfigReadLock.h"
#include "fwork/QvSocket.h"
#include "fwork/RouteDaemon.h"
#include "regmgr/ConfigReadHold.h"
#include "regmgr/HeartbeatTransactions.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrDaemon.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// Receives adapter heartbeats as datagrams and turns them into status reports for the central
// manager and the resource manager. Three threads form a chain: the listener checks each datagram
// and appends its source address to hbStatusQueue, the update thread records these and puts the
// changes on statusChangeQueue, and the sending thread takes that queue as a batch and also checks
// this machine's own interfaces. Each queue has its own lock and an event that wakes the next
// thread. Rejected datagrams are logged through a limiter that counts repeats. The receive call
// sits behind this atomic pointer, so it can be swapped while the listener runs.
std::atomic<RegMgrDaemon::RecvFrom> RegMgrDaemon::hbRecvfrom{&::recvfrom};

namespace {

// The result is an empty string when no branch fits, for instance when an IPv6 source arrives
// while the family in use is not AfInet6.
string sourceText(const sockaddr_storage& from, SocketFamily f) {
    char text[128] = {};
    if (f == AfInet6 && from.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text, sizeof text);
    else if (from.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text, sizeof text);
    return string(text);
}

// Waits for the wake pipe at most ms; true when it was written.
bool wokenWithin(ListenInfo* li, int ms) {
    pollfd w{li->wake_fds[0], POLLIN, 0};
    return li->wake_fds[0] >= 0 && ::poll(&w, 1, ms) > 0;
}

// The poll with a zero timeout comes before each read, so an empty pipe ends the loop instead of
// blocking the listener. Several pending wake-ups are swallowed together.
void drainWakePipe(ListenInfo* li) {
    char junk[64];
    pollfd w{li->wake_fds[0], POLLIN, 0};
    while (li->wake_fds[0] >= 0 && ::poll(&w, 1, 0) > 0 && ::read(li->wake_fds[0], junk, sizeof junk) > 0) {
    }
}

// A datagram's bytes as log text: what is not printable, the quote and the
// backslash as \xNN, so that no datagram writes a line of its own.
std::string escaped(const unsigned char* buf, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = buf[i];
        // Quote and backslash are escaped as well, so the text cannot close the quotes it is
        // logged in and an escape cannot be mistaken for datagram content. A newline, 0x0A,
        // becomes \x0A: the high nibble gives 0 and the low one A.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// One log line, ready to print. Source and detail are copies because the table entry they come
// from may be erased before printing, while fn is a bare pointer and must point to text that
// outlives the line.
struct NoiseLine {
    RegMgrDaemon::HbNoise kind;
    const char* fn;
    std::string from;
    std::string detail;
    int count;
};

void printNoise(const NoiseLine& l) {
    const char* unit = l.count == 1 ? "datagram" : "datagrams";
    switch (l.kind) {
        case RegMgrDaemon::HbNoise::UnknownString:
            dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s (%d %s)\n", l.fn, l.detail.data(),
                     l.from.data(), l.count, unit);
            break;
        case RegMgrDaemon::HbNoise::Dropped:
            dprintfx(D_ALWAYS, "%s: Datagram from %s dropped: %s. (%d %s)\n", dprintf_command(), l.from.data(),
                     l.detail.data(), l.count, unit);
            break;
        case RegMgrDaemon::HbNoise::UnknownInterface:
            dprintfx(D_ALWAYS, "HB: %s: unknown interface %s at %s (%d %s)\n", l.fn, l.from.data(), l.detail.data(),
                     l.count, unit);
            break;
    }
}

}  // namespace

// Logs the first notice of a kind from a source at once and only counts repeats until the interval
// is over. With an interval of 30, a notice at 100 is printed with count 1, and those at 105 and
// 110 are only counted. The next notice from any source at 130 or later prints a line for those 2
// and drops the entry; if it is the same kind and source, it then starts afresh with count 1.
void RegMgrDaemon::hbNotice(HbNoise k, const char* fn, const char* from, const string& detail, time_t t) {
    // At least one second: with an interval of 0 every entry would be expired at once and each
    // datagram would get its own line.
    const time_t interval = std::max(1, settings().adapter_heartbeat_interval);
    // A time before the entry's start also counts as expired, so a clock set back cannot silence a
    // source for longer than the interval.
    const auto expired = [&](const HbNoiseEntry& e) { return t < e.since || t - e.since >= interval; };
    std::vector<NoiseLine> lines;
    std::string key(1, static_cast<char>('0' + static_cast<int>(k)));
    key += from;
    WRITE_LOCK(hb_noise_lock, "Heartbeat Noise");
    // Pruned once per clock second: a flood within one second costs one
    // lookup per datagram.
    if (t != hb_noise_pruned) {
        hb_noise_pruned = t;
        for (auto it = hb_noise.begin(); it != hb_noise.end();) {
            if (!expired(it->second)) {
                ++it;
                continue;
            }
            if (it->second.untold > 0)
                lines.push_back({static_cast<HbNoise>(it->first[0] - '0'), it->second.fn, it->first.substr(1),
                                 it->second.detail, it->second.untold});
            // erase returns the next entry, which is why the loop header does not advance the
            // iterator itself.
            it = hb_noise.erase(it);
        }
    }
    auto it = hb_noise.find(key);
    if (it != hb_noise.end() && !expired(it->second)) {
        // A repeat within the interval is only counted. The newest detail replaces the older one,
        // so the later summary shows the last datagram's.
        ++it->second.untold;
        it->second.fn = fn;
        it->second.detail = detail.data();
    } else {
        int count = 1;
        if (it != hb_noise.end()) {
            count += it->second.untold;
            hb_noise.erase(it);
        }
        hb_noise.emplace(key, HbNoiseEntry{t, 0, fn, detail.data()});
        lines.push_back({k, fn, from, detail.data(), count});
    }
    RELEASE_LOCK(hb_noise_lock, "Heartbeat Noise");
    // Printing waits until the lock is released, so slow log output does not hold up other callers
    // of hbNotice.
    for (const NoiseLine& l : lines) printNoise(l);
}

// Falls back to AfInet as long as no cluster configuration is loaded.
SocketFamily RegMgrDaemon::family() {
    return QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->internalDaemonSocketFamily() : AfInet;
}

// Returns true only when the heartbeat was queued. A datagram must begin with the fixed heartbeat
// string and then pass openDatagram, which gives an empty reason on success; a failure at either
// step ends in hbNotice.
bool RegMgrDaemon::takeHeartbeat(const unsigned char* buf, int n, const char* from, time_t t) {
    const char* fn = "RegMgrDaemon::adapterHeartbeatListen";
    const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    const size_t fixed = QvAdapterHeartbeat::HeartbeatStringLength;
    // The length is tested first, so memcmp does not compare bytes beyond what was received. A
    // negative n counts as length 0 and fails here.
    if (len < fixed || std::memcmp(buf, QvAdapterHeartbeat::HEARTBEAT_STRING, fixed) != 0) {
        const std::string shown = escaped(buf, std::min(len, QvAdapterHeartbeat::MaxDatagram));
        hbNotice(HbNoise::UnknownString, fn, from, string(shown.data()), t);
        return false;
    }
    const std::string why = QvAdapterHeartbeat::openDatagram(buf, len, from, hb_seen, ::time(nullptr));
    if (!why.empty()) {
        hbNotice(HbNoise::Dropped, fn, from, string(why.data()), t);
        return false;
    }
    WRITE_LOCK(hbStatusQueueLock, "Heartbeat Status Queue");
    hbStatusQueue.emplace_back(string(from), t);
    // Posted under the queue lock, the same lock under which adapterStatusUpdateOnce resets the
    // event. A heartbeat is therefore either in the batch being taken or posted after the reset,
    // and none is left without a wake-up.
    hbStatusEvent.post(0);
    RELEASE_LOCK(hbStatusQueueLock, "Heartbeat Status Queue");
    return true;
}

// Body of the heartbeat listener thread. The outer loop opens or reopens the socket and handles
// shutdown; the inner loop receives datagrams. The configuration read lock is held throughout
// except while waiting, so each path that waits must release it before and take it again after.
void RegMgrDaemon::adapterHeartbeatListen() {
    const char* fn = "RegMgrDaemon::adapterHeartbeatListen";
    RegMgrDaemon* d = theRegMgr;
    InetDgramListenInfo* li = d->RegMgrAdapterHBlistenInfo;
    const SocketFamily f = family();
    Semaphore& cfg = QvConfigReadLock::processLock();
    CONFIG_READ_LOCK(cfg);
    // Keeps handleOpenReturn to a single call from this thread. Start-up waits for one report per
    // listener, so later reopens must not report again.
    bool opened_once = false;
    for (;;) {
        if (d->shuttingDown()) {
            dprintfx(D_ALWAYS, "HB: %s:: Returning because Regional manager is shutting down\n", fn);
            // The start-up waits for every listener's open to return.
            if (!opened_once) d->handleOpenReturn(-1);
            li->close();
            CONFIG_RELEASE_IF_HELD(cfg);
            return;
        }
        // A wake-up that found the listener outside its receive is seen now.
        li->thread_state.store(1);
        drainWakePipe(li);
        if (li->socket() == nullptr || li->socket()->fd() < 0) {
            li->discardSocket();
            const int rc = li->open();
            if (!opened_once) {
                opened_once = true;
                dprintfx(D_DAEMON, "HB: Heartbeat listen thread is listening on %d\n", li->port());
                // Lets start-up go on, or begins the shutdown when the first open failed.
                d->handleOpenReturn(rc < 0 ? -1 : 0);
            }
            if (rc == 0) d->hb_listen_port = li->port();
            if (rc < 0) {
                dprintfx(D_ALWAYS, "HB: %s:: Unable to open the heartbeat socket on %d. errno=%d\n", fn, li->port(),
                         errno);
                // A failed first open has begun the shutdown, which may have
                // let this thread's hold go already.
                CONFIG_RELEASE_IF_HELD(cfg);
                // Pauses for at most a second before the next attempt, so a port that stays
                // unavailable does not make the loop spin. A write to the wake pipe cuts the pause
                // short.
                wokenWithin(li, 1000);
                // During a shutdown the lock is not taken again; the exit path above releases it
                // only if held.
                if (!d->shuttingDown()) CONFIG_READ_LOCK(cfg);
                continue;
            }
        }
        for (;;) {
            if (d->shuttingDown() || li->socket() == nullptr || li->socket()->fd() < 0) break;
            unsigned char buf[QvAdapterHeartbeat::MaxDatagram] = {};
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            int expected = 1;
            // Entering the wait succeeds only from state 1. If another thread has changed the
            // state meanwhile, the listener goes back to the outer loop, which drains the pipe and
            // sets the state anew.
            if (!li->thread_state.compare_exchange_strong(expected, 0)) break;
            const int fd = li->socket()->fd();
            // No configuration hold while the datagram is awaited: a
            // reconfiguration may run meanwhile.
            CONFIG_RELEASE_LOCK(cfg);
            ssize_t n = -1;
            int err = 0;
            bool woken = false;
            pollfd p[2] = {{fd, POLLIN, 0}, {li->wake_fds[0], POLLIN, 0}};
            // Waits without a timeout on both the socket and the wake pipe, so a wake-up can end
            // the wait when no datagram comes.
            const int pr = ::poll(p, 2, -1);
            if (pr < 0) {
                // An interrupted poll is treated like a wake-up: no datagram was read and the
                // socket is kept.
                woken = errno == EINTR;
                err = errno;
            } else if (p[1].revents != 0) {
                woken = true;
            } else {
                n = hbRecvfrom.load()(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                // errno is saved at once because taking the configuration lock below may overwrite
                // it before it is logged.
                err = errno;
            }
            CONFIG_READ_LOCK(cfg);
            expected = 0;
            // Goes back to 1 only from 0, so a value that another thread stored during the wait
            // survives and is noticed by the exchange at the top of the loop.
            li->thread_state.compare_exchange_strong(expected, 1);
            if (d->shuttingDown()) break;
            if (woken) continue;
            if (n < 0) {
                dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", fn, li->port(), err);
                // Without a socket the outer loop opens a new one, so a receive error does not end
                // the thread.
                li->discardSocket();
                break;
            }
            const string text = sourceText(from, f);
            d->takeHeartbeat(buf, static_cast<int>(n), text.data(), hbClock());
        }
    }
}

int RegMgrDaemon::startHeartbeatListenThread() { return startHeartbeatListenThread(settings().adapter_heartbeat_port); }

// Creates the wake pipe before the thread, as the listener polls it from its first wait on. If the
// pipe fails, no thread will ever report its open, so the failure is reported here; otherwise
// startThreads would go on waiting for this listener.
int RegMgrDaemon::startHeartbeatListenThread(int port) {
    auto* li = new InetDgramListenInfo(port, "HeartbeatListener", family());
    if (pipe2(li->wake_fds, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "HB: Unable to start the heartbeat listener: errno=%d\n", errno);
        delete li;
        handleOpenReturn(-1);
        return -1;
    }
    // Must be set before the thread starts, because the thread finds its listen info through this
    // member.
    RegMgrAdapterHBlistenInfo = li;
    hb_thread = std::thread(&RegMgrDaemon::adapterHeartbeatListen);
    return 0;
}

// Stops the three threads in the order in which data flows: the listener is joined first, so no
// new heartbeats are queued while the other two end. A thread that calls this itself is not
// joined, since joining oneself fails.
void RegMgrDaemon::stopHeartbeatThreads() {
    // The listener ends only once it sees the daemon shutting down.
    shutting_down = true;
    if (RegMgrAdapterHBlistenInfo != nullptr) RegMgrAdapterHBlistenInfo->wakeUpListenThread();
    if (hb_thread.joinable() && hb_thread.get_id() != std::this_thread::get_id()) hb_thread.join();
    // Set before the events are posted, so that a thread woken by them sees the flag and leaves
    // its loop.
    hb_threads_stop = true;
    hbStatusEvent.do_post(0);
    statusChangeEvent.do_post(0);
    if (hb_update_thread.joinable() && hb_update_thread.get_id() != std::this_thread::get_id())
        hb_update_thread.join();
    if (hb_send_thread.joinable() && hb_send_thread.get_id() != std::this_thread::get_id()) hb_send_thread.join();
}

void RegMgrDaemon::adapterStatusUpdateOnce() {
    const char* fn = "RegMgrDaemon::adapterStatusUpdate";
    // The machines' adapter lists are marked: no reread meanwhile.
    ConfigReadHold config(fn);
    std::list<std::pair<string, time_t>> local;
    WRITE_LOCK(hbStatusQueueLock, "Heartbeat Status Queue");
    // The splice moves all entries without copying and leaves the shared queue empty, so the lock
    // is held only briefly and the listener can keep adding while this batch is worked through.
    local.splice(local.end(), hbStatusQueue);
    hbStatusEvent.reset(0);
    RELEASE_LOCK(hbStatusQueueLock, "Heartbeat Status Queue");
    const int size = static_cast<int>(local.size());
    dprintfx(D_DAEMON, "HB: %s:: Heartbeat queue size is %d\n", fn, size);
    bool queued = false;
    for (const std::pair<string, time_t>& hb : local) {
        dprintfx(D_DAEMON, "HB: %s:: Updating %s, hb time %ld, queue size %d\n", fn, hb.first.data(),
                 static_cast<long>(hb.second), size);
        string name;
        // A null result means there is nothing to pass on for this address. Otherwise name has
        // been filled in and goes with the address to the sending thread.
        if (RegMgrAdapter::setAdapterHeartbeatReceived(hb.first.data(), hb.second, name) == nullptr) continue;
        dprintfx(D_DAEMON, "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n", fn,
                 name.data(), hb.first.data(), static_cast<long>(hb.second));
        WRITE_LOCK(statusChangeQueueLock, "Status Change Queue Lock");
        statusChangeQueue.emplace_back(name, hb.first);
        RELEASE_LOCK(statusChangeQueueLock, "Status Change Queue Lock");
        queued = true;
    }
    if (queued) {
        dprintfx(D_DAEMON, "HB: %s: Posting status change event\n", fn);
        // One post serves the whole batch. If the sender has already taken the entries after an
        // earlier wake-up, this post merely leads to a run with an empty batch.
        statusChangeEvent.post(0);
    }
}

void RegMgrDaemon::adapterStatusUpdate() {
    RegMgrDaemon* d = theRegMgr;
    while (!d->hb_threads_stop.load()) {
        d->hbStatusEvent.wait();
        // Tested again after the wait because stopHeartbeatThreads posts the event only to end the
        // thread.
        if (d->hb_threads_stop.load()) break;
        // Heartbeats that arrive together are taken in one batch.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        d->adapterStatusUpdateOnce();
    }
}

// Keeps local_down_adapters as the list of own interfaces already reported down, so that each is
// mailed and recorded once per outage. An interface that comes up leaves the list and is reported
// again if it fails later.
void RegMgrDaemon::checkOwnInterfaces() {
    const time_t now = hbClock();
    const SocketFamily f = family();
    WRITE_LOCK(local_down_adapters_lock, "Check Down Region Manager");
    // Many status changes may call this in quick succession; the interfaces are examined at most
    // once per heartbeat interval.
    if (now - local_down_adapters_check >= settings().adapter_heartbeat_interval) {
        local_down_adapters_check = now;
        QvAdapterConfig::DownList down;
        QvMachine* own = ownMachine();
        const int rc = own != nullptr ? QvAdapterConfig::getListOfDownInterfaces(own, f, down) : 0;
        if (rc < 0) {
            dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
        } else if (rc == 0) {
            for (const string& n : local_down_adapters)
                dprintfx(D_DAEMON, "Region manager adapter %s has been Up now.\n", n.data());
            local_down_adapters.clear();
        } else {
            // First the interfaces that are up again are dropped, then the new ones are added.
            // With en0 and en1 on the list and en1 and en2 now down, en0 is logged as up, en1
            // stays without a second mail, and en2 is added and reported.
            std::vector<string> still;
            for (const string& n : local_down_adapters) {
                bool listed = false;
                for (const auto& e : down) listed = listed || e.first == n;
                if (listed)
                    still.push_back(n);
                else
                    dprintfx(D_DAEMON, "Region manager adapter %s has been UP now.\n", n.data());
            }
            local_down_adapters = still;
            for (const auto& [name, am] : down) {
                const string subnet = QvAdapterHeartbeat::subnetOf(am.first, am.second, f);
                bool known = false;
                for (const string& n : local_down_adapters) known = known || n == name;
                if (known) continue;
                local_down_adapters.push_back(name);
                mailToAdminAdapterDown(name, am.first, subnet, f);
                dbUpdateAdapterDown(am.first, am.second, subnet, f);
            }
        }
        if (own != nullptr) own->rel_ref(__PRETTY_FUNCTION__);
    }
    RELEASE_LOCK(local_down_adapters_lock, "Check Down Region Manager");
}

// Takes all waiting changes as one batch and queues the same batch for both the central manager
// and the resource manager.
void RegMgrDaemon::sendAdapterStatusOnce() {
    const char* fn = "RegMgrDaemon::sendAdapterStatus";
    // The own interfaces and the reports' machine records are read.
    ConfigReadHold config(fn);
    queueStrStrPairs_t batch;
    WRITE_LOCK(statusChangeQueueLock, "Status Change Queue");
    batch.splice(batch.end(), statusChangeQueue);
    statusChangeEvent.reset(0);
    RELEASE_LOCK(statusChangeQueueLock, "Status Change Queue");
    dprintfx(D_DAEMON, "HB: %s:: Status change queue size is %d\n", fn, static_cast<int>(batch.size()));
    checkOwnInterfaces();
    // Comes after checkOwnInterfaces, so a wake-up without any changes still gets the own
    // interfaces checked but sends no empty report.
    if (batch.empty()) return;
    for (const std::pair<string, string>& c : batch)
        dprintfx(D_DAEMON, "HB: Sending status for %s:%s.\n", c.first.data(), c.second.data());
    dprintfx(D_DAEMON, "HB: SendHeartbeatStatus to central manager.\n");
    queueNegotiator(new SendHeartbeatStatus(batch, QV_XactCM));
    dprintfx(D_DAEMON, "HB: SendHeartbeatStatus to resource manager.\n");
    queueResourceManager(new SendHeartbeatStatus(batch, QV_XactResd));
}

void RegMgrDaemon::sendAdapterStatus() {
    RegMgrDaemon* d = theRegMgr;
    while (!d->hb_threads_stop.load()) {
        d->statusChangeEvent.wait();
        // The stop request arrives through the same event as real changes, so the flag decides
        // which one it was. Changes still queued at that point are not sent.
        if (d->hb_threads_stop.load()) break;
        dprintfx(D_DAEMON, "HB: %s: status change event was received\n", "RegMgrDaemon::sendAdapterStatus");
        d->sendAdapterStatusOnce();
    }
}

int RegMgrDaemon::startAdapterStatusUpdateThread() {
    hb_update_thread = std::thread(&RegMgrDaemon::adapterStatusUpdate);
    return 0;
}

// startThreads calls this only after the listeners have reported their opens and none has failed.
// Changes queued before that wait in statusChangeQueue.
int RegMgrDaemon::startSendAdapterStatusThread() {
    hb_send_thread = std::thread(&RegMgrDaemon::sendAdapterStatus);
    return 0;
}
