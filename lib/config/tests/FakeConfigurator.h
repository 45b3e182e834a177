#pragma once
// A test program that is its own configurator. Run with QVTEST_CFG_CHILD
// set (the reader under test passes its environment on), it plays one: it
// records its words, descriptors and blocked and ignored signals in the
// file QVTEST_CFG_CHILD_LOG names, writes on its standard output what the
// mode says, and exits before the tests start. Modes: "exit:N" (nothing
// written, exit N), "good" (the two records of eight buffers "buffer i"),
// "count7", "big" (buffer 3 of 2000 bytes), "short" (three buffers and no
// end of record), "signal" (ends by SIGTERM), "hang" (does not end for ten
// minutes).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

namespace fakecfg {

inline const char* const kMode = "QVTEST_CFG_CHILD";
inline const char* const kLog = "QVTEST_CFG_CHILD_LOG";

// The whole of a file (the child's log).
inline std::string readAll(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeBuffers(int count, int sent, size_t big_index_size) {
    QvStream s(new FileDesc(1), 10);
    s.encode();
    if (!s.route(count) || !s.endofrecord(TRUE)) _exit(8);
    for (int i = 0; i < sent; ++i) {
        std::string b = "buffer ";
        b += std::to_string(i);
        if (i == 3 && big_index_size) b.resize(big_index_size, 'x');
        datum d;
        d.dptr = b.data();
        d.dsize = static_cast<int>(b.size());
        if (!s.route(&d)) _exit(8);
    }
    // A short answer ends without its end of record.
    if (sent == count) s.endofrecord(TRUE);
}

// Runs before main when this program is the child.
inline const bool child_side = [] {
    const char* mode = std::getenv(kMode);
    if (mode == nullptr) return false;
    if (const char* log = std::getenv(kLog)) {
        // The descriptors first, before this side opens any of its own but
        // the listing's.
        std::string fds = "fds";
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            fds += ' ';
            fds += e.path().filename().string();
        }
        std::ofstream o(log);
        o << "args";
        std::ifstream cmd("/proc/self/cmdline");
        std::string w;
        bool first = true;
        while (std::getline(cmd, w, '\0')) {
            if (!first) o << ' ' << w;
            first = false;
        }
        o << '\n' << fds;
        std::ifstream st("/proc/self/status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) o << '\n' << line;
        o << '\n';
    }
    // As the configurator does: a parent that stops reading (a wrong count,
    // a buffer too big) makes a write fail rather than end this side by
    // SIGPIPE, whichever of the two happens first.
    signal(SIGPIPE, SIG_IGN);
    const std::string m(mode);
    if (m.rfind("exit:", 0) == 0) _exit(std::atoi(m.c_str() + 5));
    if (m == "good") writeBuffers(8, 8, 0);
    if (m == "count7") writeBuffers(7, 7, 0);
    if (m == "big") writeBuffers(8, 8, 2000);
    if (m == "short") writeBuffers(8, 3, 0);
    if (m == "signal") kill(getpid(), SIGTERM);
    if (m == "hang") {
        // Ends by itself in the end, should the caller under test not stop it.
        for (int i = 0; i < 600; ++i) sleep(1);
    }
    _exit(0);
}();

inline std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace fakecfg
