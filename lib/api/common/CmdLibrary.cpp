/*
 * Turns what a command is given into checked values: job identifiers into numbers and a host, host
 * names into their full form, the real user id into a name. The functions are independent of each
 * other; ConvertToProcId alone keeps state, one result per thread that its next successful parse
 * overwrites.
 */
#include "api/common/CmdLibrary.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "fwork/HostResolver.h"

namespace {

bool allDigits(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of an all-digit word when it fits an int.
bool number(const std::string& w, int& out) {
    if (!allDigits(w)) return false;
    // strtoll reports overflow only through errno, so it is cleared first. A value such as
    // 3000000000 fits a long long and is caught by the INT_MAX test instead.
    errno = 0;
    const long long v = std::strtoll(w.c_str(), nullptr, 10);
    if (errno != 0 || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

PROC_ID* ConvertToProcId(const char* word) {
    thread_local PROC_ID id;
    thread_local std::string host;
    if (word == nullptr || *word == '\0') return nullptr;

    std::vector<std::string> parts;
    std::string w(word);
    for (size_t start = 0;;) {
        const size_t dot = w.find('.', start);
        parts.push_back(w.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    for (const std::string& p : parts)
        if (p.empty()) return nullptr;

    const size_t n = parts.size();
    int job = 0, step = -1;
    size_t host_words = 0;
    // "a.5.3" gives host a, job 5, step 3. "a.5" takes the other branch, since "a" is not a
    // number: host a, job 5, step -1.
    if (n >= 2 && allDigits(parts[n - 1]) && allDigits(parts[n - 2])) {
        if (!number(parts[n - 2], job) || !number(parts[n - 1], step)) return nullptr;
        host_words = n - 2;
    } else {
        if (!number(parts[n - 1], job)) return nullptr;
        host_words = n - 1;
    }
    if (job <= 0) return nullptr;

    host.clear();
    if (host_words == 0) {
        host = HostResolver::localName().data();
    } else {
        for (size_t i = 0; i < host_words; ++i) {
            if (i) host += '.';
            host += parts[i];
        }
    }
    id.cluster = job;
    id.proc = step;
    // Set last, because the pointer leads into host's own buffer, which may move while the name is
    // being put together.
    id.from_host = host.data();
    return &id;
}

string& adjustHostName(string& name) {
    if (name.empty()) return name;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (HostResolver::addressOf(name.data(), AF_UNSPEC, addr, len) != 0) return name;
    string full = HostResolver::nameOf(reinterpret_cast<const sockaddr*>(&addr), len);
    if (!full.empty()) name = full;
    return name;
}

int getUserID(string& name) {
    name = "";
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return -1;
    name = found->pw_name;
    return 0;
}

int nls_verify_string(const char*, const char* text) {
    if (text == nullptr) return 0;
    // Tabs, newlines and each byte of a multibyte UTF-8 character fall outside the range and are
    // refused.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p > 0x7e) return 1;
    return 0;
}
