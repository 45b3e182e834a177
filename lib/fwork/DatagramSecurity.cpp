/*
 * Holds one process-wide pair of hooks and their method, and passes payloads through unchanged
 * where a hook is missing. install replaces all three under one lock, and the other functions read
 * them under it.
 */
#include "fwork/DatagramSecurity.h"

#include <cstring>
#include <mutex>

namespace {

struct Hooks {
    std::mutex lock;
    DatagramSecurity::Seal seal = nullptr;
    DatagramSecurity::Open open = nullptr;
    SecurityMethod method = SEC_NOT_SET;
};

Hooks& hooks() {
    static Hooks* h = new Hooks;  // listener threads may outlive main's statics
    return *h;
}

}  // namespace

void DatagramSecurity::install(Seal seal, Open open, SecurityMethod method) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.seal = seal;
    h.open = open;
    h.method = seal || open ? method : SEC_NOT_SET;
}

bool DatagramSecurity::active() {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    return h.seal || h.open;
}

SecurityMethod DatagramSecurity::method() {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    return h.method;
}

int DatagramSecurity::seal(const void* payload, size_t n, std::vector<unsigned char>& out) {
    // The hook is copied under the lock and called after its release, so a slow one does not block
    // other threads and one that calls back into this class does not deadlock.
    Seal fn;
    {
        Hooks& h = hooks();
        std::lock_guard<std::mutex> g(h.lock);
        fn = h.seal;
    }
    if (fn) return fn(payload, n, out);
    const auto* p = static_cast<const unsigned char*>(payload);
    out.assign(p, p + n);
    return 0;
}

// n is passed by value, so a caller may give the same variable for n and payloadLen, as
// DatagramStream::recvfrom does.
int DatagramSecurity::open(const unsigned char* dgram, size_t n, size_t& payloadLen, const char* from) {
    Open fn;
    {
        Hooks& h = hooks();
        std::lock_guard<std::mutex> g(h.lock);
        fn = h.open;
    }
    if (fn) return fn(dgram, n, payloadLen, from);
    payloadLen = n;
    return 0;
}
