#pragma once
// What the small test daemons on the frame share: lines on standard output
// that the tests read, the peers they served, the listeners they open, and the
// peers' counters printed at the end.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "fwork/InetDgramListenInfo.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/NetProcess.h"
#include "fwork/UnixDgramListenInfo.h"
#include "fwork/UnixListenInfo.h"

namespace test_daemon {

inline std::mutex& outLock() {
    static std::mutex m;
    return m;
}

inline std::set<std::string>& peerNames() {  // under outLock()
    static std::set<std::string> names;
    return names;
}

inline void say(const std::string& line) {
    std::lock_guard<std::mutex> g(outLock());
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Records the peer for the counters at the end; its name ("none" for null).
inline std::string notePeer(Machine* m) {
    std::string name = m ? m->name().data() : "none";
    std::lock_guard<std::mutex> g(outLock());
    peerNames().insert(name);
    return name;
}

// The listeners a test asks for (a port of -1 or an empty path: none), each
// announced once open: "port N", "path P", "dgram port N", "dgram path P".
struct Listeners {
    int port = -1;
    std::string path;
    int dgramPort = -1;
    std::string dgramPath;
    mode_t pathMode = 0;  // nonzero: chmod the stream path (users reach it)
};

inline int startListeners(NetProcess& process, const Listeners& l) {
    if (l.port >= 0) {
        auto* li = new InetListenInfo(l.port, "test");
        if (process.startListener(li) != 0) return 1;
        say("port " + std::to_string(li->port()));
    }
    if (!l.path.empty()) {
        if (process.startListener(new UnixListenInfo(l.path.c_str())) != 0) return 1;
        if (l.pathMode) chmod(l.path.c_str(), l.pathMode);
        say("path " + l.path);
    }
    if (l.dgramPort >= 0) {
        auto* li = new InetDgramListenInfo(l.dgramPort, "test");
        if (process.startListener(li) != 0) return 1;
        say("dgram port " + std::to_string(li->port()));
    }
    if (!l.dgramPath.empty()) {
        if (process.startListener(new UnixDgramListenInfo(l.dgramPath.c_str())) != 0) return 1;
        say("dgram path " + l.dgramPath);
    }
    return 0;
}

// One "counters NAME ..." line per recorded peer, its rest written by `rest`.
inline void printCounters(const std::function<std::string(TransActionCounter&)>& rest) {
    std::lock_guard<std::mutex> g(outLock());
    for (const std::string& name : peerNames()) {
        Machine* m = Machine::find_machine(name.c_str(), 1);
        if (m == nullptr) continue;
        std::printf("counters %s %s\n", name.c_str(), rest(m->transactionCounter()).c_str());
        m->rel_ref(nullptr);
    }
    std::fflush(stdout);
}

}  // namespace test_daemon
