/*
 * Puts a prefix in front of system paths, taken from set or else read from QV_SYSROOT on each
 * call, with the mutex guarding the set value.
 */
#include "util/SysRoot.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_mutex;
bool g_set = false;
std::string g_prefix;

std::string normalise(const char* p) {
    std::string s = p ? p : "";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

string SysRoot::prefix() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_set) return string(normalise(std::getenv("QV_SYSROOT")).c_str());
    return string(g_prefix.c_str());
}

string SysRoot::path(const char* p) {
    string out = prefix();
    // An empty path gives the prefix itself, or "/" when that is empty.
    if (p == nullptr || *p == '\0') return out.length() ? out : string("/");
    if (*p != '/') out += "/";
    out += p;
    return out;
}

void SysRoot::set(const char* p) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_set = p != nullptr;
    g_prefix = normalise(p);
}
