#include "startd/LinuxTopologyFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "startd/LinuxTopologySnapshot.h"
#include "util/SysRoot.h"

namespace lxtopo {

namespace {

bool scanDir(const std::string& dir, const char* word, size_t from, std::vector<Entry>& out) {
    out.clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strstr(name, word) == nullptr || std::strlen(name) <= from) continue;
        const char* num = name + from;
        bool digits = *num != '\0';
        for (const char* p = num; *p != '\0'; ++p)
            if (*p < '0' || *p > '9') digits = false;
        if (!digits) continue;
        out.push_back({name, std::atoi(num)});
    }
    const int saved = errno;
    closedir(d);
    errno = saved;
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    return true;
}

// The first line of a file as fgets reads it: at most `want` characters,
// through the first newline; nothing on a read error. `first` is the first
// byte read, whatever it is.
int readLine(const std::string& path, size_t want, std::string& line, char& first, int& err) {
    line.clear();
    first = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    char buf[4096];
    want = std::min(want, sizeof buf - 1);
    size_t have = 0;
    bool failed = false;
    while (have < want) {
        const ssize_t n = ::read(fd, buf + have, want - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        const void* nl = std::memchr(buf + have, '\n', static_cast<size_t>(n));
        have += static_cast<size_t>(n);
        if (nl != nullptr) {
            have = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
            break;
        }
    }
    err = errno;
    ::close(fd);
    if (failed || have == 0) return 0;
    first = buf[0];
    line.assign(buf, strnlen(buf, have));
    return 1;
}

int readByte(const std::string& path, char& c) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, &c, 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n == 1 ? 1 : 0;
}

constexpr int LONGEST = 4095;

bool realDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A NUMA node's CPU entries are the kernel's links "../../cpu/cpuN": while
// the node directories are real directories, a path through such a link
// names the CPU directory's own file, so both read as one.
void noteCpuLinks(LinuxTopologySnapshot* snap, const std::string& dir, const std::vector<Entry>& entries) {
    const std::string nodes = nodeDir();
    if (dir.size() <= nodes.size() || dir.compare(0, nodes.size(), nodes) != 0 || dir.back() != '/') return;
    if (dir.find('/', nodes.size()) != dir.size() - 1) return;  // a node's own directory only
    if (snap->nodesReal < 0) snap->nodesReal = realDirectory(nodes.substr(0, nodes.size() - 1)) ? 1 : 0;
    if (snap->nodesReal == 0 || !realDirectory(dir.substr(0, dir.size() - 1))) return;
    const std::string cpus = cpuDir();
    char target[256];
    for (const Entry& e : entries) {
        const std::string link = dir + e.name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
        if (std::string(target, static_cast<size_t>(n)) != "../../cpu/" + e.name) continue;
        snap->aliases.emplace(link, cpus + e.name);
    }
    if (!snap->aliases.empty()) snap->nodePrefix = nodes;
}

}  // namespace

bool scan(const std::string& dir, const char* word, size_t from, std::vector<Entry>& out) {
    LinuxTopologySnapshot* snap = LinuxTopologySnapshot::current();
    if (snap == nullptr) return scanDir(dir, word, from, out);
    std::string key = dir;
    key += '\0';
    key += word;
    key += '\0';
    key += std::to_string(from);
    auto it = snap->scans.find(key);
    if (it == snap->scans.end()) {
        LinuxTopologySnapshot::Scan s;
        s.ok = scanDir(dir, word, from, s.entries);
        s.err = errno;
        if (s.ok && std::strcmp(word, "cpu") == 0) noteCpuLinks(snap, dir, s.entries);
        it = snap->scans.emplace(std::move(key), std::move(s)).first;
    }
    out = it->second.entries;
    errno = it->second.err;
    return it->second.ok;
}


namespace {
// A path's first line under the snapshot, read once with the longest length.
const LinuxTopologySnapshot::Line& cachedLine(LinuxTopologySnapshot* snap, const std::string& asked) {
    if (snap->lastLine != nullptr && asked == snap->lastPath) return *snap->lastLine;
    const std::string* path = &asked;
    std::string through;
    const std::string& prefix = snap->nodePrefix;
    if (!snap->aliases.empty() && asked.size() > prefix.size() && asked.compare(0, prefix.size(), prefix) == 0) {
        // ".../node/nodeM/cpuN/rest": the link is the part before "/rest".
        const size_t node_end = asked.find('/', prefix.size());
        const size_t cpu_end = node_end == std::string::npos ? node_end : asked.find('/', node_end + 1);
        if (cpu_end != std::string::npos) {
            auto a = snap->aliases.find(std::string_view(asked).substr(0, cpu_end));
            if (a != snap->aliases.end()) {
                through.reserve(a->second.size() + asked.size() - cpu_end);
                through = a->second;
                through.append(asked, cpu_end, std::string::npos);
                path = &through;
            }
        }
    }
    auto it = snap->lines.find(*path);
    if (it == snap->lines.end()) {
        LinuxTopologySnapshot::Line l{0, 0, 0, {}};
        l.got = readLine(*path, LONGEST, l.text, l.first, l.err);
        it = snap->lines.emplace(*path, std::move(l)).first;
    }
    snap->lastPath = asked;
    snap->lastLine = &it->second;
    return it->second;
}
}  // namespace

bool exists(const std::string& path) {
    LinuxTopologySnapshot* snap = LinuxTopologySnapshot::current();
    if (snap != nullptr) {
        // The callers read what exists next: a path that opens exists, one
        // that is missing does not; only other refusals need the stat.
        const LinuxTopologySnapshot::Line& l = cachedLine(snap, path);
        if (l.got >= 0) return true;
        if (l.err == ENOENT || l.err == ENOTDIR) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int firstLine(const std::string& path, int max, std::string& line) {
    const size_t want = static_cast<size_t>(std::clamp(max, 1, LONGEST));
    LinuxTopologySnapshot* snap = LinuxTopologySnapshot::current();
    if (snap == nullptr) {
        char first = 0;
        int err = 0;
        const int got = readLine(path, want, line, first, err);
        errno = err;
        return got;
    }
    // A shorter read stops at the same newline or at its own length: the
    // line read with the longest length holds every shorter answer.
    const LinuxTopologySnapshot::Line& l = cachedLine(snap, path);
    line = l.text.substr(0, want);
    errno = l.err;
    return l.got;
}

int firstByte(const std::string& path, char& c) {
    LinuxTopologySnapshot* snap = LinuxTopologySnapshot::current();
    if (snap == nullptr) return readByte(path, c);
    const LinuxTopologySnapshot::Line& l = cachedLine(snap, path);
    c = l.first;
    errno = l.err;
    return l.got;
}

std::string cpuDir() { return SysRoot::path("/sys/devices/system/cpu/").data(); }
std::string nodeDir() { return SysRoot::path("/sys/devices/system/node/").data(); }
std::string nodeDir(int node) { return nodeDir() + "node" + std::to_string(node) + "/"; }

}  // namespace lxtopo
