/*
 * Translates between host names and socket addresses, from a cached index of the project hosts
 * file or from the system resolver. hosts_index checks the file's stamps on each look-up and
 * rebuilds the index when they changed, and nameOf and addressOf consult it first.
 * resolver_allowed then decides whether the system may be asked. The node's own name is kept apart
 * under its own lock and is resolved through addressOf like any other.
 */
#include "fwork/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/HostName.h"

namespace {

std::mutex local_lock;
std::string local_name;  // under local_lock


// Parses a numeric address; 0 when text is one.
int parse_numeric(const char* text, int family, sockaddr_storage& addr, socklen_t& len) {
    // Clearing first leaves the port 0 and leaves no stale bytes when the text does not parse.
    // AF_UNSPEC tries both forms, IPv4 first; with AF_INET, "::1" gives -1.
    std::memset(&addr, 0, sizeof addr);
    if (family != AF_INET6) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
        if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            len = sizeof(sockaddr_in);
            return 0;
        }
    }
    if (family != AF_INET) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            len = sizeof(sockaddr_in6);
            return 0;
        }
    }
    return -1;
}


// The project hosts file as an index: a look-up reads no file. The file is
// read again when its path, size, modification time or inode differ from the
// last read, and also while the last read came less than a second after the
// file's modification time: a rewrite within the same clock tick would keep
// size and time, so only a file that has been quiet since is trusted.
struct HostsIndex {
    std::unordered_map<std::string, std::string> name_by_address;  // packed address -> first name
    // canonicalHostKey -> (name, address) in file order.
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> by_name;
};

std::string packed(const sockaddr* addr, socklen_t len) {
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        return std::string("4") + std::string(reinterpret_cast<const char*>(&a->sin_addr), sizeof a->sin_addr);
    }
    if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        return std::string("6") + std::string(reinterpret_cast<const char*>(&a->sin6_addr), sizeof a->sin6_addr);
    }
    return std::string();
}

std::atomic<long> hosts_reads{0};

// The words of one line, up to a "#", as pieces of the text.
void words_of(const char* b, const char* e, std::vector<std::pair<const char*, size_t>>& words) {
    // The pieces point into the caller's text and are valid only while it stays unchanged. A "#"
    // ends the line even inside a word, so "n1#x n2" yields just "n1".
    words.clear();
    for (const char* p = b; p < e && *p != '#';) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        const char* w = p;
        while (p < e && *p != '#' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        words.emplace_back(w, static_cast<size_t>(p - w));
    }
}

std::shared_ptr<const HostsIndex> read_hosts_file(const char* path) {
    auto index = std::make_shared<HostsIndex>();
    // Each attempt counts, even one where the file cannot be opened. Such a file yields an empty
    // index, not a null one, so names are then simply not found.
    hosts_reads.fetch_add(1, std::memory_order_relaxed);
    std::string text;
    if (std::FILE* f = std::fopen(path, "re")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    index->name_by_address.reserve(lines);
    index->by_name.reserve(lines);
    std::vector<std::pair<const char*, size_t>> words;
    std::string address, name;
    for (size_t b = 0; b < text.size();) {
        size_t e = text.find('\n', b);
        // A last line without a newline runs to the end of the text, and b then lands past the end
        // and stops the loop.
        if (e == std::string::npos) e = text.size();
        words_of(text.data() + b, text.data() + e, words);
        b = e + 1;
        // Blank lines, comments and an address without a name carry nothing to index.
        if (words.size() < 2) continue;
        address.assign(words[0].first, words[0].second);
        sockaddr_storage a;
        socklen_t len = 0;
        // emplace keeps an existing entry, so when two lines give the same address the first
        // line's first name is the one nameOf returns.
        if (parse_numeric(address.c_str(), AF_UNSPEC, a, len) == 0)
            index->name_by_address.emplace(packed(reinterpret_cast<sockaddr*>(&a), len),
                                           std::string(words[1].first, words[1].second));
        // Aliases are indexed along with the first name. A line whose address is not numeric is
        // entered here too, but addressOf passes over it because the address does not parse.
        for (size_t i = 1; i < words.size(); ++i) {
            name.assign(words[i].first, words[i].second);
            index->by_name[std::string(canonicalHostKey(name.c_str()).data())].emplace_back(name, address);
        }
    }
    return index;
}

struct HostsCache {
    std::mutex lock;
    std::string path;
    // A size of -1 records that the file did not exist at the last read.
    off_t size = -1;
    timespec mtime{};
    ino_t inode = 0;
    bool settled = false;
    std::shared_ptr<const HostsIndex> index;
};

HostsCache hosts_cache;

// The current index; null when no hosts file is named.
std::shared_ptr<const HostsIndex> hosts_index() {
    const char* path = std::getenv("QV_HOSTS_FILE");
    if (path == nullptr || *path == '\0') return nullptr;
    // The stamps are taken before the file is read. If it changes in between, the older stamps are
    // the ones stored, and the next look-up sees a difference and reads again.
    struct stat st {};
    bool exists = ::stat(path, &st) == 0;
    std::lock_guard<std::mutex> g(hosts_cache.lock);
    HostsCache& c = hosts_cache;
    // A missing file matches on its size of -1 alone, so it is not tried again until it appears or
    // the path changes.
    bool same = c.index != nullptr && c.settled && c.path == path &&
                (exists ? c.size == st.st_size && c.inode == st.st_ino && c.mtime.tv_sec == st.st_mtim.tv_sec &&
                              c.mtime.tv_nsec == st.st_mtim.tv_nsec
                        : c.size == -1);
    if (same) return c.index;
    c.index = read_hosts_file(path);
    c.path = path;
    c.size = exists ? st.st_size : -1;
    c.inode = exists ? st.st_ino : 0;
    c.mtime = exists ? st.st_mtim : timespec{};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // With a modification time of 100.7 s, a read at 101.5 is not settled, but one at 101.8 or
    // 102.0 is. A modification time in the future stays unsettled, so each look-up reads the file
    // again until the clock has passed it.
    c.settled = !exists || now.tv_sec - st.st_mtim.tv_sec > 1 ||
                (now.tv_sec - st.st_mtim.tv_sec == 1 && now.tv_nsec >= st.st_mtim.tv_nsec);
    // The shared pointer keeps this index alive for its user even when another thread replaces the
    // cached one meanwhile.
    return c.index;
}

// The system resolver may send a look-up off the machine. A process given a
// hosts file, or told by QV_NO_RESOLVER (the tests set it) to stay off the
// resolver, knows its hosts from the file alone.
bool resolver_allowed() {
    // An empty variable counts as unset, for both variables.
    const char* file = std::getenv("QV_HOSTS_FILE");
    if (file != nullptr && *file != '\0') return false;
    const char* refuse = std::getenv(HostResolver::NoResolverVariable);
    return refuse == nullptr || *refuse == '\0';
}

}  // namespace

string HostResolver::numeric(const sockaddr* addr, socklen_t len) {
    char host[NI_MAXHOST];
    if (addr == nullptr || getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return string();
    return string(host);
}

string HostResolver::nameOf(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || len == 0) return string();
    if (auto index = hosts_index()) {
        auto found = index->name_by_address.find(packed(addr, len));
        if (found != index->name_by_address.end()) return string(found->second.c_str());
    }
    // With the resolver barred, an address that the file lacks keeps its numeric form.
    if (!resolver_allowed()) return numeric(addr, len);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name a failure instead of numeric text, and the numeric form is
    // then produced in one place below.
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) return string(host);
    return numeric(addr, len);
}

int HostResolver::addressOf(const char* name, int family, sockaddr_storage& addr, socklen_t& len) {
    if (name == nullptr || *name == '\0') return -1;
    if (parse_numeric(name, family, addr, len) == 0) return 0;
    if (auto index = hosts_index()) {
        // The key only narrows the search; nameCompare decides on each candidate in file order. An
        // entry whose address is of the wrong family is skipped, so a name listed with both an
        // IPv4 and an IPv6 address resolves in either.
        auto found = index->by_name.find(std::string(canonicalHostKey(name).data()));
        if (found != index->by_name.end())
            for (const auto& [n, address] : found->second)
                if (nameCompare(n.c_str(), name) == 0 && parse_numeric(address.c_str(), family, addr, len) == 0)
                    return 0;
    }
    if (!resolver_allowed()) return -1;
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing each address once per type. Only the
    // first result is used, and it is copied before the list is freed.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    std::memset(&addr, 0, sizeof addr);
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    freeaddrinfo(found);
    return 0;
}

string HostResolver::localName() {
    {
        std::lock_guard<std::mutex> g(local_lock);
        if (!local_name.empty()) return string(local_name.c_str());
    }
    char host[256] = {};
    // The last byte of the zeroed buffer is held back, so a name that was cut short still ends in
    // a null.
    if (gethostname(host, sizeof host - 1) != 0) return string("localhost");
    return string(host);
}

void HostResolver::setLocalName(const char* name) {
    std::lock_guard<std::mutex> g(local_lock);
    local_name = name ? name : "";
}

int HostResolver::localAddress(int family, sockaddr_storage& addr, socklen_t& len) {
    std::string name;
    {
        std::lock_guard<std::mutex> g(local_lock);
        // The name is copied so that the lock is not held while addressOf reads a file or waits
        // for the resolver.
        name = local_name;
    }
    if (name.empty()) return -1;
    return addressOf(name.c_str(), family, addr, len);
}

long HostResolver::hostsFileReads() { return hosts_reads.load(std::memory_order_relaxed); }
