/*
 * Counts a process tree's hardware events through Linux perf events, or takes the figures from the
 * test input file when one is set. gethwrusage zeroes the record first, then looks the pid up in
 * g_open, opens counters on the first call and reads them on that call and later ones. The
 * descriptors stay in g_open between calls, so a caller ends a count with a null record or they
 * remain open. Two constant tables drive the work: one ties test keys to record members, the other
 * ties perf events to them.
 */
#include "energy/HwUsage.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "energy/QvEnergyUtil.h"

namespace {

struct Field {
    const char* name;
    unsigned long long hwrusage::*member;
};

// Every field in the record's order; the test-mode keys are "hw_" + name.
constexpr Field fields[] = {
    {"cycles", &hwrusage::cycles},
    {"instructions", &hwrusage::instructions},
    {"branch_instructions", &hwrusage::branch_instructions},
    {"branch_misses", &hwrusage::branch_misses},
    {"cache_references", &hwrusage::cache_references},
    {"cache_misses", &hwrusage::cache_misses},
    {"bus_cycles", &hwrusage::bus_cycles},
    {"membytes_xferred", &hwrusage::membytes_xferred},
    {"netbytes_xferred", &hwrusage::netbytes_xferred},
    {"flops", &hwrusage::flops},
    {"inlet_temperature", &hwrusage::inlet_temperature},
    {"l2_transactions", &hwrusage::l2_transactions},
    {"l1d_all_ref", &hwrusage::l1d_all_ref},
    {"dram_energy", &hwrusage::dram_energy},
    {"packages_energy", &hwrusage::packages_energy},
    {"cores_energy", &hwrusage::cores_energy},
    {"tstamp", &hwrusage::tstamp},
};

// Packs a cache event as perf expects it: cache number in the low byte, operation in the next,
// result in the third. A last-level read miss is 2 | (0 << 8) | (1 << 16) = 0x10002.
constexpr uint64_t cacheEvent(uint64_t cache, uint64_t op, uint64_t result) {
    return cache | (op << 8) | (result << 16);
}

struct EventSpec {
    uint32_t type;
    uint64_t config;
    unsigned long long hwrusage::*member;
    unsigned long long scale;  // bytes per count for the memory reading
    // When a required event cannot be opened the whole set fails; an optional one is skipped and
    // its member stays 0.
    bool required;
};

constexpr EventSpec events[] = {
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, &hwrusage::cycles, 1, true},
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, &hwrusage::instructions, 1, true},
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, &hwrusage::branch_instructions, 1, false},
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_MISSES, &hwrusage::branch_misses, 1, false},
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_REFERENCES, &hwrusage::cache_references, 1, false},
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES, &hwrusage::cache_misses, 1, false},
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_BUS_CYCLES, &hwrusage::bus_cycles, 1, false},
    {PERF_TYPE_HW_CACHE,
     cacheEvent(PERF_COUNT_HW_CACHE_LL, PERF_COUNT_HW_CACHE_OP_READ, PERF_COUNT_HW_CACHE_RESULT_MISS),
     &hwrusage::membytes_xferred, 64, false},
    {PERF_TYPE_HW_CACHE,
     cacheEvent(PERF_COUNT_HW_CACHE_L1D, PERF_COUNT_HW_CACHE_OP_READ, PERF_COUNT_HW_CACHE_RESULT_ACCESS),
     &hwrusage::l1d_all_ref, 1, false},
};

struct Counter {
    int fd;
    // Points into the constant events table, so it stays valid as long as the program runs.
    const EventSpec* spec;
};

// Guards g_open and is held while counters are opened, read and closed, so no thread can close a
// descriptor that another is reading.
std::mutex g_lock;
std::map<pid_t, std::vector<Counter>> g_open;

void closeAll(std::vector<Counter>& cs) {
    for (Counter& c : cs) ::close(c.fd);
    cs.clear();
}

// The counters of pid and its later children; empty (errno set) when the
// required ones cannot be opened.
std::vector<Counter> openCounters(pid_t pid) {
    std::vector<Counter> out;
    for (const EventSpec& e : events) {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = e.type;
        attr.config = e.config;
        attr.inherit = 1;
        // Leaving out kernel work also lets an unprivileged caller open the event where the system
        // forbids kernel profiling.
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        // These flags make read return three 64-bit words, the layout readCounters depends on.
        attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
        // CPU -1 follows the process across CPUs, and group -1 makes each event independent, so
        // the kernel may multiplex them separately. Close-on-exec keeps the descriptor out of
        // programs the caller executes.
        long fd = ::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            if (!e.required) continue;
            // close may overwrite errno, so the reason for the failed open is kept across
            // closeAll.
            int saved = errno;
            closeAll(out);
            errno = saved;
            return out;
        }
        out.push_back(Counter{static_cast<int>(fd), &e});
    }
    return out;
}

// Reads every counter into hru: false when one could not be read.
bool readCounters(const std::vector<Counter>& cs, hwrusage* hru) {
    bool ok = true;
    int saved = 0;
    for (const Counter& c : cs) {
        uint64_t v[3] = {0, 0, 0};  // value, time enabled, time running
        ssize_t got = ::read(c.fd, v, sizeof v);
        if (got != static_cast<ssize_t>(sizeof v)) {
            // A short read sets no errno of its own, so EIO stands in. The loop goes on, and the
            // other members still get their values.
            if (got >= 0) errno = EIO;
            saved = errno;
            ok = false;
            continue;
        }
        unsigned long long value = v[0];
        // A counter that never ran gives 0, which also avoids dividing by zero. One that ran part
        // of the time is extrapolated: 1000 counted in 50 of 200 time units becomes 1000 * 200 /
        // 50 = 4000. The product is formed in long double because it could overflow 64 bits.
        if (v[2] == 0)
            value = 0;
        else if (v[2] < v[1])
            value = static_cast<unsigned long long>(static_cast<long double>(v[0]) * v[1] / v[2]);
        hru->*(c.spec->member) = value * c.spec->scale;
    }
    if (!ok) errno = saved;
    return ok;
}

bool parseCount(const std::string& text, unsigned long long& out) {
    // strtoull would accept leading blanks and signs and wrap "-1" to a huge number, so the first
    // character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    out = v;
    return true;
}

int testReading(hwrusage* hru) {
    if (hru == nullptr) return 0;
    auto t = QvEnergyUtil::readTestInput();
    if (t.empty()) {
        errno = ENOENT;
        return -1;
    }
    int rc = 0;
    for (const Field& f : fields) {
        auto it = t.find(std::string("hw_") + f.name);
        if (it == t.end()) continue;
        // A bad value zeroes just its own member; the loop continues, and the call still ends with
        // -1.
        if (!parseCount(it->second, hru->*(f.member))) {
            hru->*(f.member) = 0;
            errno = EINVAL;
            rc = -1;
        }
    }
    return rc;
}

}  // namespace

int gethwrusage(pid_t pid, hwrusage* hru) {
    if (hru != nullptr) std::memset(hru, 0, sizeof *hru);
    // Test mode is decided before the lock and the pid check, so the pid has no influence there
    // and g_open is not touched.
    if (!QvEnergyUtil::testInput().empty()) return testReading(hru);
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_open.find(pid);
    // Ending a pid that has no open counters is a success, so a caller may end it twice.
    if (hru == nullptr) {
        if (it != g_open.end()) {
            closeAll(it->second);
            g_open.erase(it);
        }
        return 0;
    }
    // perf_event_open gives 0 and negative pids special meanings, 0 being the caller itself, so
    // they are refused here.
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    if (it == g_open.end()) {
        std::vector<Counter> cs = openCounters(pid);
        // A failed open is not stored, so the next call for this pid tries again.
        if (cs.empty()) return -1;
        it = g_open.emplace(pid, std::move(cs)).first;
    }
    return readCounters(it->second, hru) ? 0 : -1;
}

int hwrusageOpenCount() {
    std::lock_guard<std::mutex> g(g_lock);
    return static_cast<int>(g_open.size());
}
