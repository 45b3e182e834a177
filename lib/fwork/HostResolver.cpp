#include "fwork/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "util/HostName.h"

namespace {

std::mutex local_lock;
std::string local_name;  // under local_lock

struct HostsLine {
    std::string address;
    std::vector<std::string> names;
};

// The project hosts file, read afresh on each look-up: it is small and tests
// rewrite it.
std::vector<HostsLine> read_hosts_file() {
    std::vector<HostsLine> lines;
    const char* path = std::getenv("QV_HOSTS_FILE");
    if (path == nullptr || *path == '\0') return lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        std::string::size_type hash = text.find('#');
        if (hash != std::string::npos) text.erase(hash);
        std::istringstream words(text);
        HostsLine line;
        if (!(words >> line.address)) continue;
        std::string name;
        while (words >> name) line.names.push_back(name);
        if (!line.names.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

// Parses a numeric address; 0 when text is one.
int parse_numeric(const char* text, int family, sockaddr_storage& addr, socklen_t& len) {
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

bool same_address(const std::string& text, const sockaddr* addr, socklen_t len) {
    sockaddr_storage other;
    socklen_t other_len;
    if (parse_numeric(text.c_str(), addr->sa_family, other, other_len) != 0) return false;
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in))
        return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr ==
               reinterpret_cast<sockaddr_in*>(&other)->sin_addr.s_addr;
    if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6))
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr,
                           &reinterpret_cast<sockaddr_in6*>(&other)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// The system resolver may send a look-up off the machine. A process given a
// hosts file, or told by QV_NO_RESOLVER (the tests set it) to stay off the
// resolver, knows its hosts from the file alone.
bool resolver_allowed() {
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
    for (const HostsLine& line : read_hosts_file())
        if (same_address(line.address, addr, len)) return string(line.names.front().c_str());
    if (!resolver_allowed()) return numeric(addr, len);
    char host[NI_MAXHOST];
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) return string(host);
    return numeric(addr, len);
}

int HostResolver::addressOf(const char* name, int family, sockaddr_storage& addr, socklen_t& len) {
    if (name == nullptr || *name == '\0') return -1;
    if (parse_numeric(name, family, addr, len) == 0) return 0;
    for (const HostsLine& line : read_hosts_file())
        for (const std::string& n : line.names)
            if (nameCompare(n.c_str(), name) == 0 && parse_numeric(line.address.c_str(), family, addr, len) == 0)
                return 0;
    if (!resolver_allowed()) return -1;
    addrinfo hints{};
    hints.ai_family = family;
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
        name = local_name;
    }
    if (name.empty()) return -1;
    return addressOf(name.c_str(), family, addr, len);
}
