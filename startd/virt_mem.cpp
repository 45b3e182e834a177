#include "startd/virt_mem.h"

#include <cstdio>
#include <cstring>

#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace {

MemSnapshot snaps[2];
MemSnapshot* cur = &snaps[0];
MemSnapshot* prev = &snaps[1];
int reads = 0;
bool first_in = true;
bool first_out = true;

void systemClock(struct timeval* tv) { ::gettimeofday(tv, nullptr); }

// pswpin and pswpout of /proc/vmstat, for kernels whose /proc/stat has no
// "swap" line. False when the file or either counter is missing.
bool readVmstat(long long& in, long long& out) {
    string path = SysRoot::path("/proc/vmstat");
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) return false;
    char line[1024];
    bool got_in = false, got_out = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char name[64];
        long long v = 0;
        if (std::sscanf(line, "%63s %lld", name, &v) != 2) continue;
        if (std::strcmp(name, "pswpin") == 0) { in = v; got_in = true; }
        else if (std::strcmp(name, "pswpout") == 0) { out = v; got_out = true; }
    }
    std::fclose(f);
    return got_in && got_out;
}

long long nonneg(long long v) { return v < 0 ? 0 : v; }

unsigned long long rate(bool& first, long long MemSnapshot::*count, bool in) {
    if (first) {
        first = false;
        return 0;
    }
    if (cur->state == -1 || prev->state == -1) return 0;
    long long s = static_cast<long long>(cur->tv_sec) - prev->tv_sec;
    if (in) dprintfx(D_FULLDEBUG, "%s: seconds_incr=%d\n", __PRETTY_FUNCTION__, static_cast<int>(s));
    // A clock that went back, or a counter that went down (a reset), gives
    // no rate rather than a huge one.
    if (s < 0) return 0;
    long long diff = cur->*count - prev->*count;
    if (diff < 0) return 0;
    unsigned long long r;
    if (s > 999) {
        r = static_cast<unsigned long long>(diff / s);
    } else {
        long long usec;
        if (cur->tv_usec > prev->tv_usec)
            usec = s * 1000000LL + (cur->tv_usec - prev->tv_usec);
        else
            usec = (s - 1) * 1000000LL + (1000000LL - prev->tv_usec) + cur->tv_usec;
        if (usec < 1) return 0;
        r = static_cast<unsigned long long>((static_cast<long double>(diff) * 1000000.0L) / usec);
    }
    if (in)
        dprintfx(D_FULLDEBUG, "virt_mem: Pages paged in from paging space per second = %u\n", static_cast<unsigned>(r));
    else
        dprintfx(D_FULLDEBUG, "virt_mem: Pages paged out to paging space per second = %u\n", static_cast<unsigned>(r));
    return r;
}
}  // namespace

void (*virt_mem_clock)(struct timeval*) = systemClock;

int virt_mem_read_count() { return reads; }

void virt_mem_reset() {
    snaps[0] = MemSnapshot();
    snaps[1] = MemSnapshot();
    cur = &snaps[0];
    prev = &snaps[1];
    reads = 0;
    first_in = first_out = true;
}

const MemSnapshot& virt_mem_current() { return *cur; }

int read_proc_fs() {
    struct timeval now {};
    virt_mem_clock(&now);
    if (reads > 0) {
        long long age = (static_cast<long long>(now.tv_sec) - cur->tv_sec) * 1000000LL + (now.tv_usec - cur->tv_usec);
        if (age >= 0 && age < 500000) return 0;
    }
    ++reads;
    MemSnapshot* t = prev;
    prev = cur;
    cur = t;
    // The record keeps its last counts when a file lacks them.
    cur->tv_sec = static_cast<int>(now.tv_sec);
    cur->tv_usec = static_cast<int>(now.tv_usec);
    cur->state = -1;

    string stat_path = SysRoot::path("/proc/stat");
    FILE* f = std::fopen(stat_path.data(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", __PRETTY_FUNCTION__);
        return -1;
    }
    char line[1024];
    bool swap_line = false;
    for (int n = 0; n < 100 && std::fgets(line, sizeof line, f) != nullptr; ++n) {
        if (std::strncmp(line, "swap", 4) != 0) continue;
        char name[64];
        int in = 0, out = 0;
        if (std::sscanf(line, "%63s %d %d", name, &in, &out) < 3) {
            std::fclose(f);
            return -1;
        }
        cur->pages_in = in;
        cur->pages_out = out;
        swap_line = true;
        break;
    }
    std::fclose(f);
    if (!swap_line) readVmstat(cur->pages_in, cur->pages_out);

    string mem_path = SysRoot::path("/proc/meminfo");
    f = std::fopen(mem_path.data(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", __PRETTY_FUNCTION__);
        return -1;
    }
    static const struct {
        const char* prefix;
        long long MemSnapshot::*field;
    } names[] = {
        {"MemTotal:", &MemSnapshot::total_real_mem},     {"MemFree:", &MemSnapshot::free_real_mem},
        {"SwapTotal", &MemSnapshot::total_virt_mem},     {"SwapFree:", &MemSnapshot::free_virt_mem},
        {"Hugepagesize:", &MemSnapshot::large_page_size}, {"HugePages_Total:", &MemSnapshot::large_page_count},
        {"HugePages_Free:", &MemSnapshot::large_page_free},
    };
    while (std::fgets(line, sizeof line, f) != nullptr) {
        for (const auto& n : names) {
            if (std::strncmp(line, n.prefix, std::strlen(n.prefix)) != 0) continue;
            char name[64];
            long long v = 0;
            if (std::sscanf(line, "%63s %lld", name, &v) < 2) {
                std::fclose(f);
                return -1;
            }
            cur->*(n.field) = v;
            break;
        }
    }
    std::fclose(f);
    cur->state = 0;
    dprintfx(D_FULLDEBUG,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: %lld KB "
             "large_page_size %lld KB, large_page_count %lld, large_page_free %lld\n",
             __PRETTY_FUNCTION__, cur->total_real_mem, cur->free_real_mem, cur->total_virt_mem, cur->free_virt_mem,
             cur->large_page_size, cur->large_page_count, cur->large_page_free);
    return 0;
}

long long calc_total_regular_real_mem() { return cur->state == -1 ? 0 : nonneg(cur->total_real_mem); }
long long calc_total_nonpinned_real_mem() { return calc_total_regular_real_mem(); }

long long calc_total_config_real_mem() {
    if (cur->state == -1) return 0;
    long long kb = nonneg(cur->total_real_mem);
    return kb / 1024 + (kb % 1024 > 511 ? 1 : 0);
}

long long calc_free_real_mem() { return cur->state == -1 ? 0 : nonneg(cur->free_real_mem); }
long long calc_total_virt_mem() { return cur->state == -1 ? 0 : nonneg(cur->total_virt_mem); }
long long calc_free_virt_mem() { return cur->state == -1 ? 0 : nonneg(cur->free_virt_mem); }

long long calc_large_page_size() {
    if (cur->state == -1) return 0;
    long long v = cur->large_page_size * 1024;
    dprintfx(D_FULLDEBUG, "virt_mem: Size of a Large Page block = %lld (byte).\n", v);
    return v;
}

long long calc_large_page_count() {
    if (cur->state == -1) return 0;
    dprintfx(D_FULLDEBUG, "virt_mem: Total number of configured Large Page blocks = %lld.\n", cur->large_page_count);
    return cur->large_page_count;
}

long long calc_large_page_free() {
    if (cur->state == -1) return 0;
    dprintfx(D_FULLDEBUG, "virt_mem: Number of free Large Page blocks = %lld.\n", cur->large_page_free);
    return cur->large_page_free;
}

long long calc_total_large_page_real_mem() {
    if (cur->state == -1) return 0;
    long long v = nonneg(cur->large_page_count) * nonneg(cur->large_page_size) / 1024;
    dprintfx(D_FULLDEBUG, "virt_mem: Total Large Page real memory = %lld MB\n", v);
    return v;
}

unsigned long long calc_pages_paged_in() { return rate(first_in, &MemSnapshot::pages_in, true); }
unsigned long long calc_pages_paged_out() { return rate(first_out, &MemSnapshot::pages_out, false); }
long long calc_pages_freed() { return 0; }
long long calc_pages_scanned() { return 0; }
