/*
 * Tracks the processor cores of each NUMA node with the CPUs that belong to them, and reads or
 * switches the SMT state. An evaluation marks the known cores stale, refreshes or adds one for
 * each core id found under a node, deletes the stale ones and lets the others recompute their
 * CPUs. A core's CPUs are cut to the CPU manager's available set, which must therefore be brought
 * up to date first. The SMT methods work from counts instead: listed CPUs divided by distinct
 * cores gives the threads per core.
 */
#include "startd/StartdLinuxPCoreManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "config/QvMachine.h"
#include "fwork/NetProcess.h"
#include "startd/LinuxTopologyFiles.h"
#include "startd/StartdLinuxPCore.h"
#include "startd/lx_cpuid_fn.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The core id under a CPU directory (first line, at most `max` characters);
// -1 without one. Open and read failures are logged with the caller's name.
int readCoreId(const char* fn, const std::string& cpu_dir, int max, bool errno_on_read) {
    const std::string core = cpu_dir + "/topology/core_id";
    if (!lxtopo::exists(core)) return -1;
    std::string line;
    int got = lxtopo::firstLine(core, max, line);
    if (got < 0) {
        // errno_on_read changes only the wording of the messages; the result is -1 either way.
        dprintfx(D_ALWAYS, errno_on_read ? "%s:Cannot open file %s. errno = %d.\n" : "%s:Cannot open file %s. errno=%d.\n",
                 fn, core.c_str(), errno);
        return -1;
    }
    if (got == 0) {
        if (errno_on_read) dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno = %d.\n", fn, core.c_str(), errno);
        else dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, core.c_str());
        return -1;
    }
    return std::atoi(line.c_str());
}

std::string onlinePath(int cpu) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "cpu%d/online", cpu);
    return lxtopo::cpuDir() + buf;
}
}  // namespace

PCoreManager* StartdLinuxPCoreManager::allocPCoreMgr() { return new StartdLinuxPCoreManager; }
QvPCore* StartdLinuxPCore::allocPCore() { return new StartdLinuxPCore; }

// Counts the CPU directories without looking at their online switch, so a CPU that is listed but
// offline is included. The thread arithmetic in the SMT methods depends on that. Gives 0 when the
// directory cannot be listed.
int StartdLinuxPCoreManager::findNumCpus() {
    std::vector<lxtopo::Entry> e;
    return lxtopo::cpus(lxtopo::cpuDir(), e) ? static_cast<int>(e.size()) : 0;
}

int StartdLinuxPCoreManager::findNumMcms() {
    std::vector<lxtopo::Entry> e;
    return lxtopo::nodes(lxtopo::nodeDir(), e) ? static_cast<int>(e.size()) : 0;
}

int StartdLinuxPCoreManager::findNumCores() {
    const char* fn = __PRETTY_FUNCTION__;
    std::vector<lxtopo::Entry> nodes;
    if (!lxtopo::nodes(lxtopo::nodeDir(), nodes)) return 0;
    int total = 0;
    for (const lxtopo::Entry& n : nodes) {
        // A fresh bit set per node makes threads of one core count once, while equal core ids on
        // different nodes count separately. Two nodes whose CPUs each have the core ids 0, 0, 1, 1
        // give 2 + 2 = 4.
        BitArray ids;
        std::vector<lxtopo::Entry> cpus;
        const std::string dir = lxtopo::nodeDir(n.number);
        lxtopo::cpus(dir, cpus);
        for (const lxtopo::Entry& c : cpus) {
            int id = readCoreId(fn, dir + c.name, 15, true);
            if (id < 0) continue;
            ids.set(id);
            dprintfx(D_FULLDEBUG, "The Core Id is %d.\n", id);
        }
        total += ids.ones();
    }
    return total;
}

int StartdLinuxPCoreManager::findMaxCoreId() {
    const char* fn = __PRETTY_FUNCTION__;
    std::vector<lxtopo::Entry> nodes;
    if (!lxtopo::nodes(lxtopo::nodeDir(), nodes)) return -1;
    int most = -1;
    for (const lxtopo::Entry& n : nodes) {
        std::vector<lxtopo::Entry> cpus;
        const std::string dir = lxtopo::nodeDir(n.number);
        lxtopo::cpus(dir, cpus);
        // A CPU without a core id yields -1, which cannot raise the maximum, so -1 is also the
        // result when no id is found.
        for (const lxtopo::Entry& c : cpus) most = std::max(most, readCoreId(fn, dir + c.name, 15, true));
    }
    return most;
}

int StartdLinuxPCoreManager::findCPUType() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // CPUID leaf 0 returns the vendor name in registers, with its first four letters in ebx.
    // Copying four bytes of each name into an unsigned gives the same byte order, so whole
    // registers can be compared: "Auth" gives 0, "Genu" gives 1, and other vendors give 2.
    GETCPUID(0, &eax, &ebx, &ecx, &edx);
    unsigned amd = 0, intel = 0;
    std::memcpy(&amd, "AuthenticAMD", 4);
    std::memcpy(&intel, "GenuineIntel", 4);
    if (ebx == amd) return 0;
    if (ebx == intel) return 1;
    return 2;
}

int StartdLinuxPCoreManager::addPCore(int core_id, int mcm_id) {
    const int key = QvPCore::keyOf(core_id, mcm_id);
    if (QvPCore* have = findCore(key, mcm_id)) {
        have->fresh(1);
        return 0;
    }
    QvPCore* made = QvPCore::allocate();
    // The id holds the combined key, not the bare core id; StartdLinuxPCore::evaluate builds the
    // same key to recognise its CPUs. The mcm_id must be the kernel's node number, since that
    // method passes it to nodeDir.
    made->id(key);
    made->mcm_id(mcm_id);
    made->machine(machine());
    made->fresh(1);
    cores().push_back(made);
    return 1;
}

int StartdLinuxPCoreManager::evaluate() {
    const char* fn = __PRETTY_FUNCTION__;
    for (QvPCore* c : cores()) c->fresh(0);
    NetProcess::setEuid(0);
    // The counting helpers do not raise privileges themselves, so they are called between setEuid
    // and unsetEuid. If either count is 0, no core is refreshed and the loop at the end removes
    // them all.
    const int ncores = findNumCores();
    const int ncpus = findNumCpus();
    NetProcess::unsetEuid();
    if (ncores >= 1 && ncpus >= 1) {
        const std::string dir = lxtopo::nodeDir();
        std::vector<lxtopo::Entry> nodes;
        if (!lxtopo::nodes(dir, nodes)) dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), errno);
        for (const lxtopo::Entry& n : nodes) {
            const std::string ndir = lxtopo::nodeDir(n.number);
            std::vector<lxtopo::Entry> cpus;
            if (!lxtopo::cpus(ndir, cpus)) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, ndir.c_str(), errno);
                continue;
            }
            for (const lxtopo::Entry& c : cpus) {
                int id = readCoreId(fn, ndir + c.name, 15, true);
                // The second thread of a core finds the entry made by the first and only refreshes
                // it. The return value is dropped: a new core shows up as a change through its own
                // evaluate below.
                if (id >= 0) addPCore(id, n.number);
            }
        }
    }
    int changed = 0;
    auto& list = cores();
    for (auto it = list.begin(); it != list.end();) {
        auto next = std::next(it);
        if (!(*it)->fresh()) {
            delete *it;
            list.erase(it);
            changed = 1;
        } else if (auto* lc = dynamic_cast<StartdLinuxPCore*>(*it)) {
            changed |= lc->evaluate();
        }
        it = next;
    }
    return changed;
}

int StartdLinuxPCore::evaluate() {
    const char* fn = __PRETTY_FUNCTION__;
    QvMachine* m = machine();
    if (m == nullptr) return 0;
    const BitArray avail = m->cpuManager()->availCpusBArray();
    // Starts from the previous CPUs, and the loop only adds bits. A CPU that went offline is
    // removed by the intersection with avail at the end: with the old set 0, 1 and CPU 1 now
    // missing from avail, only CPU 0 remains.
    BitArray now = cpus();
    now.resize(avail.size());
    const std::string dir = lxtopo::nodeDir(mcm_id());
    std::vector<lxtopo::Entry> entries;
    int last_core = 0;
    if (!lxtopo::cpus(dir, entries)) dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), errno);
    for (const lxtopo::Entry& e : entries) {
        const std::string cdir = dir + e.name;
        int core = readCoreId(fn, cdir, 63, false);
        if (core < 0 || QvPCore::keyOf(core, mcm_id()) != id()) continue;
        // Used for the log line only; it stays 0 when no CPU matched this core.
        last_core = core;
        const std::string online = cdir + "/online";
        char c = 0;
        const int got = lxtopo::firstByte(online, c);
        if (got < 0) {
            now.set(e.number);
            continue;
        }
        if (got == 0) dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, online.c_str());
        else if (c == '1') now.set(e.number);
    }
    // The CPU list is formatted only for a log that takes the line.
    if (dprintf_flag_is_set(D_DAEMON))
        dprintfx(D_DAEMON, "AFNT : mcm %d pcore %d cpus %s\n", mcm_id(), last_core, string(now).data());
    now &= avail;
    if (now == cpus()) return 0;
    cpus(now);
    return 1;
}

int StartdLinuxPCoreManager::findSmtState() {
    const char* fn = __PRETTY_FUNCTION__;
    NetProcess::setEuid(0);
    if (findCPUType() == 0) {
        NetProcess::unsetEuid();
        return SMT_NOT_SUPPORT;
    }
    const int nmcms = findNumMcms();
    const int ncores = findNumCores();
    const int ncpus = findNumCpus();
    const int threads = ncores > 0 && ncpus > 0 ? ncpus / ncores : 0;
    const int max_core = findMaxCoreId();
    // The CPUs of each (node, core id), in node and then core-id order.
    std::vector<std::vector<int>> lists;
    for (int i = 0; i < nmcms; ++i) {
        const std::string dir = lxtopo::nodeDir(i);
        std::vector<lxtopo::Entry> cpus;
        if (!lxtopo::cpus(dir, cpus)) dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), errno);
        std::map<int, std::vector<int>> by_core;
        for (const lxtopo::Entry& c : cpus) {
            int id = readCoreId(fn, dir + c.name, 15, true);
            if (id >= 0 && id <= max_core) by_core[id].push_back(c.number);
        }
        // Core ids with no CPU on this node add an empty list, which the loop below skips.
        for (int c = 0; c <= max_core; ++c) lists.push_back(by_core[c]);
    }
    int state = SMT_ENABLED;
    if (ncores == 0 || ncpus == 0 || ncores == ncpus) {
        state = SMT_NOT_SUPPORT;
    } else {
        bool all_online = true;
        for (const std::vector<int>& l : lists) {
            if (l.empty()) continue;
            int online = 0;
            for (int cpu : l) {
                const std::string path = onlinePath(cpu);
                std::string line;
                int got = lxtopo::firstLine(path, 15, line);
                if (got < 0 || (got == 1 && line[0] == '1')) {
                    dprintfx(D_FULLDEBUG, "%s:The cpu %d is ON line.\n", fn, cpu);
                    ++online;
                } else if (got == 1) {
                    dprintfx(D_FULLDEBUG, "%s:The cpu %d is off line.\n", fn, cpu);
                    all_online = false;
                } else {
                    dprintfx(D_ALWAYS, "%s:Cannot read file %s, errno=%d.\n", fn, path.c_str(), errno);
                }
            }
            // A CPU without a core_id file is absent from its list but still counted in threads,
            // so a shortfall shows here. With 8 CPUs on 2 cores, threads is 4, and a core with two
            // CPUs online gives SMT_SMT2.
            if (online == 1) state = SMT_DISABLED;
            else if (online >= 2 && online < threads) state = SMT_SMT2;
        }
        if (!all_online) state = SMT_DISABLED;
    }
    NetProcess::unsetEuid();
    return state;
}

int StartdLinuxPCoreManager::setSmtState(char value, int state) {
    const char* fn = __PRETTY_FUNCTION__;
    NetProcess::setEuid(0);
    const int ncores = findNumCores();
    const int ncpus = findNumCpus();
    if (ncores < 1 || ncpus < 1 || ncores == ncpus) {
        NetProcess::unsetEuid();
        return 1;
    }
    const int t = ncpus / ncores;
    // t is the number of threads per core and k the number that may be on. With 8 CPUs on 2 cores,
    // t is 4, and SMT_SMT2 makes k 2: for core 1, CPU 5 gets value while 6 and 7 get '0'. CPU 4 is
    // not touched because j starts at 1, so the first thread of each core keeps its state. The
    // arithmetic takes the threads of a core to be numbered in a row.
    const int k = state == SMT_SMT2 ? t / 2 : t;
    int result = 1;
    for (int c = 0; c < ncores; ++c) {
        for (int j = 1; j < t; ++j) {
            const int cpu = c * t + j;
            const std::string path = onlinePath(cpu);
            const char byte = j < k ? value : '0';
            int fd = ::open(path.c_str(), O_WRONLY);
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, path.c_str(), errno);
                // A switch that cannot be opened makes the result 0, but the remaining CPUs are
                // still tried.
                result = 0;
                continue;
            }
            if (::write(fd, &byte, 1) != 1)
                dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", fn, path.c_str(), errno);
            else
                dprintfx(D_FULLDEBUG, "%s:The cpu %d state is changes to %s.\n", fn, cpu, byte == '1' ? "ON" : "OFF");
            ::close(fd);
        }
    }
    NetProcess::unsetEuid();
    return result;
}
