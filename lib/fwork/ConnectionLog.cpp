/*
 * Thins out repeated log messages with one locked map that holds, for a kind and an address, the
 * time of the last line and a count of events since. note adds events, and both it and flush turn
 * a count into a line once its interval is over. Lines are collected under the lock and written
 * after its release, so slow logging does not hold up other threads.
 */
#include "fwork/ConnectionLog.h"

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fwork/HostResolver.h"
#include "util/String.h"
#include "util/dprintf.h"

std::atomic<int> ConnectionLog::interval_seconds{ConnectionLog::DefaultInterval};

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    Clock::time_point last_line;  // when a line for this key was last written
    unsigned long repeats = 0;    // counted since then
};

struct State {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, Entry> entries;  // (kind, address)
};

State& state() {
    static State* s = new State;  // connection threads may outlive main's statics
    return *s;
}

// Zero or a negative setting gives a zero duration, which has passed by the next event, so with no
// count pending each event is logged whole.
Clock::duration interval() {
    int s = ConnectionLog::interval_seconds.load();
    return std::chrono::seconds(s > 0 ? s : 0);
}

struct CountLine {
    std::string kind, address;
    unsigned long repeats;
};

void write(const std::vector<CountLine>& lines) {
    int s = ConnectionLog::interval_seconds.load();
    for (const CountLine& l : lines)
        dprintfx(D_ALWAYS, "%s: %s from %s: %lu more in the last %d seconds.\n", dprintf_command(), l.kind.c_str(),
                 l.address.c_str(), l.repeats, s > 0 ? s : 0);
}

}  // namespace

bool ConnectionLog::note(const char* kind, const std::string& address, const std::string& line) {
    std::vector<CountLine> counts;
    bool whole = false;
    {
        State& st = state();
        std::lock_guard<std::mutex> g(st.lock);
        const Clock::time_point now = Clock::now();
        std::pair<std::string, std::string> key(kind ? kind : "", address);
        auto it = st.entries.find(key);
        // A pair already in the map keeps its own entry even when the map is full. New pairs share
        // one entry per kind, so the map can exceed MaxAddresses by one for each kind.
        if (it == st.entries.end() && st.entries.size() >= MaxAddresses) {
            key.second = "other addresses";
            it = st.entries.find(key);
        }
        if (it == st.entries.end()) {
            st.entries[key].last_line = now;
            whole = true;
        } else if (now - it->second.last_line >= interval()) {
            // A quiet address logs its next event whole again.
            if (it->second.repeats > 0) counts.push_back({key.first, key.second, it->second.repeats});
            it->second.repeats = 0;
            it->second.last_line = now;
            whole = counts.empty();
            // The present event is not in the count just queued, so it opens the next one: after 5
            // repeats the line says 5 more and repeats restarts at 1.
            if (!whole) it->second.repeats = 1;
        } else {
            ++it->second.repeats;
        }
    }
    write(counts);
    if (whole) dprintfx(D_ALWAYS, "%s", line.c_str());
    return whole;
}

void ConnectionLog::flush() {
    std::vector<CountLine> counts;
    {
        State& st = state();
        std::lock_guard<std::mutex> g(st.lock);
        const Clock::time_point now = Clock::now();
        for (auto it = st.entries.begin(); it != st.entries.end();) {
            if (now - it->second.last_line < interval()) {
                ++it;
            } else if (it->second.repeats > 0) {
                counts.push_back({it->first.first, it->first.second, it->second.repeats});
                it->second.repeats = 0;
                // Restarting the interval keeps the entry alive, so an event soon after the count
                // line is counted, not logged whole. Only an entry with no repeats for a full
                // interval is erased.
                it->second.last_line = now;
                ++it;
            } else {
                it = st.entries.erase(it);
            }
        }
    }
    write(counts);
}

std::string ConnectionLog::peerAddress(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::string();
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) return std::string();
    string n = HostResolver::numeric(reinterpret_cast<sockaddr*>(&a), len);
    return std::string(n.data(), static_cast<size_t>(n.length()));
}

void ConnectionLog::reset() {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.entries.clear();
}
