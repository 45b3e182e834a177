/*
 * Keeps the list of NUMA nodes and their CPU sets in step with the kernel's node directories. The
 * manager marks the nodes it holds as stale, refreshes or inserts one for each directory found,
 * then deletes those still stale and evaluates the rest. A node's CPU set is cut to the machine's
 * available CPUs, so that set has to be current before the nodes are evaluated. A separate lookup
 * reads a network device's node id from the device tree.
 */
#include "startd/StartdLinuxMcm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/QvMachine.h"
#include "fwork/NetProcess.h"
#include "startd/LinuxTopologyFiles.h"
#include "startd/StartdLinuxMcmManager.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace {
// Whether the CPU under a directory is online: no switch, or "1" first.
// -1 when the switch cannot be read.
int isOnline(const std::string& cpu_dir) {
    const std::string online = cpu_dir + "/online";
    char c = 0;
    const int got = lxtopo::firstByte(online, c);
    if (got < 0) return 1;
    if (got == 0) return -1;
    return c == '1' ? 1 : 0;
}

// The core id under a CPU directory: -1 without one (the file missing or
// unreadable, logged as the caller's).
int coreIdOf(const char* fn, const std::string& cpu_dir, int max) {
    const std::string core = cpu_dir + "/topology/core_id";
    if (!lxtopo::exists(core)) return -1;
    std::string line;
    int got = lxtopo::firstLine(core, max, line);
    if (got < 0) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, core.c_str(), errno);
        return -1;
    }
    if (got == 0) {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, core.c_str());
        return -1;
    }
    return std::atoi(line.c_str());
}
}  // namespace

QvMcm* StartdLinuxMcm::allocMcm() { return new StartdLinuxMcm; }

int StartdLinuxMcm::evaluate() {
    const char* fn = __PRETTY_FUNCTION__;
    QvMachine* m = machine();
    if (m == nullptr) return 0;
    BitArray avail = m->cpuManager()->availCpusBArray();
    BitArray now;
    const std::string dir = lxtopo::nodeDir(getPhysicalId());
    NetProcess::setEuid(0);
    dprintfx(D_ALWAYS, "The MCM dir name %s.\n", dir.c_str());
    long long memory = 0;
    std::vector<lxtopo::Entry> entries;
    if (!lxtopo::cpus(dir, entries)) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), errno);
    } else {
        const std::string meminfo = dir + "meminfo";
        if (FILE* f = std::fopen(meminfo.c_str(), "r")) {
            char line[1024];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                const char* at = std::strstr(line, "MemTotal");
                if (at == nullptr) continue;
                // The number is looked for after the label because the node's own number can stand
                // before it: "Node 0 MemTotal: 16318 kB" gives 16318, not 0. The test below stops
                // at a line that ends right after "MemTotal", where p would already be past the
                // terminator.
                const char* p = at + std::strlen("MemTotal:");
                if (p > line + std::strlen(line)) break;
                while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
                while (std::isdigit(static_cast<unsigned char>(*p))) memory = memory * 10 + (*p++ - '0');
                break;
            }
            std::fclose(f);
        } else {
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, meminfo.c_str(), errno);
        }
        for (const lxtopo::Entry& e : entries) {
            const std::string cdir = dir + e.name;
            if (coreIdOf(fn, cdir, 15) < 0) continue;
            dprintfx(D_FULLDEBUG, "The CPU Id is %d\n", e.number);
            if (isOnline(cdir) != 1) continue;
            // avail is a local copy of the machine's set, so clearing bits here has no effect
            // until it is written back after the loop.
            if (memory != 0) now.set(e.number);
            else avail.clear(e.number);
        }
    }
    NetProcess::unsetEuid();
    // The CPU list is formatted only for a log that takes the line.
    if (dprintf_flag_is_set(D_DAEMON))
        dprintfx(D_DAEMON, "AFNT : mcm %d cpus %s\n", mcmId(), string(now).data());
    // The node's own set stays as it was on this path, and 0 is returned even if the machine's set
    // has just shrunk.
    if (memory == 0) {
        m->cpuManager()->availCpusBArray(avail);
        return 0;
    }
    now &= m->cpuManager()->availCpusBArray();
    if (now == cpus()) return 0;
    cpus(now);
    return 1;
}

McmManager* StartdLinuxMcmManager::allocMcmMgr() { return new StartdLinuxMcmManager; }

int StartdLinuxMcmManager::addMCM(int physical_id, int mcm_id) {
    auto& list = mcms();
    // The list is kept in ascending mcm id. The loop stops at the first larger id so that the
    // insert lands before it: adding 1 to the ids 0 and 2 stops at 2.
    auto it = list.begin();
    for (; it != list.end(); ++it) {
        if ((*it)->mcmId() == mcm_id) {
            (*it)->fresh(1);
            (*it)->setPhysicalId(physical_id);
            return 0;
        }
        if ((*it)->mcmId() > mcm_id) break;
    }
    QvMcm* made = QvMcm::allocate();
    made->mcmId(mcm_id);
    made->machine(machine());
    made->fresh(1);
    made->setPhysicalId(physical_id);
    list.insert(it, made);
    return 1;
}

int StartdLinuxMcmManager::evaluate() {
    const char* fn = __PRETTY_FUNCTION__;
    for (QvMcm* m : mcms()) m->fresh(0);
    const std::string dir = lxtopo::nodeDir();
    std::vector<lxtopo::Entry> entries;
    NetProcess::setEuid(0);
    if (!lxtopo::nodes(dir, entries)) dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), errno);
    NetProcess::unsetEuid();
    int ordinal = 0;
    // The mcm id is the position in the listing, while the kernel's node number is kept as the
    // physical id: nodes 0 and 8 get the ids 0 and 1. If node 0 disappears, id 0 is refreshed with
    // physical id 8, and id 1 stays stale and is deleted below.
    for (const lxtopo::Entry& e : entries) addMCM(e.number, ordinal++);
    int changed = 0;
    auto& list = mcms();
    for (auto it = list.begin(); it != list.end();) {
        // The successor is taken first because the erase makes this iterator invalid. The list
        // owns its nodes, so the object is deleted along with its entry.
        auto next = std::next(it);
        if (!(*it)->fresh()) {
            delete *it;
            list.erase(it);
            changed = 1;
        } else if (auto* lm = dynamic_cast<StartdLinuxMcm*>(*it)) {
            // With |= the remaining nodes are still evaluated once changed is set; a short-circuit
            // || would skip them.
            changed |= lm->evaluate();
        }
        it = next;
    }
    return changed;
}

int StartdLinuxMcmManager::getDeviceMcmId(const char* device) const {
    const char* fn = __PRETTY_FUNCTION__;
    NetProcess::setEuid(0);
    int result = -1;
    const std::string devspec = std::string(SysRoot::path("/sys/class/net/").data()) + device + "/device/devspec";
    std::string spec;
    bool have_spec = false;
    if (lxtopo::exists(devspec)) {
        int got = lxtopo::firstLine(devspec, 4095, spec);
        if (got < 0) dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, devspec.c_str(), errno);
        else if (got == 0) dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, devspec.c_str(), errno);
        else have_spec = true;
        // Whitespace, such as a trailing newline, would otherwise become part of the path built
        // next.
        std::string packed;
        for (char c : spec)
            if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
        spec = packed;
    }
    const std::string prop =
        std::string(SysRoot::path("/proc/device-tree/").data()) + spec + "/tarsel,associativity";
    if (have_spec && lxtopo::exists(prop)) {
        int fd = ::open(prop.c_str(), O_RDONLY);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, prop.c_str(), errno);
        } else {
            int32_t words[16] = {0};
            ssize_t n = ::read(fd, words, sizeof words);
            if (n < static_cast<ssize_t>(sizeof(int32_t))) {
                dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, prop.c_str(), errno);
            } else {
                // Only whole words count. The first word is the number of entries after it, so 20
                // bytes that begin with the count 4 give have = 5 and the result is words[3]. A
                // count of 3 or more with fewer than four words read leaves the result at -1.
                const int have = static_cast<int>(n / static_cast<ssize_t>(sizeof(int32_t)));
                const int count = words[0];
                for (int i = 0; i <= count && i < have && i < 16; ++i)
                    dprintfx(D_DAEMON, "The associativity_vector[%d] is %d.\n", i, words[i]);
                if (count < 3) dprintfx(D_ALWAYS, "The MCM id is not found in associativity_vector (%s).\n", prop.c_str());
                else if (have > 3) result = words[3];
            }
            ::close(fd);
        }
    }
    NetProcess::unsetEuid();
    return result;
}
