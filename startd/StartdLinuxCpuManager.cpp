/*
 * Rebuilds the set of usable CPUs from the kernel's CPU directories and stores it through the base
 * class. The files are read as euid 0 into a local set, a configured CPU count then trims that
 * set, and the result is compared with the stored one last. The caller is told of a change only
 * when the CPUs themselves differ.
 */
#include "startd/StartdLinuxCpuManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fwork/NetProcess.h"
#include "startd/LinuxTopologyFiles.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

CpuManager* StartdLinuxCpuManager::allocCpuMgr() { return new StartdLinuxCpuManager; }

int StartdLinuxCpuManager::evaluate() {
    const char* fn = __PRETTY_FUNCTION__;
    BitArray now;
    const std::string dir = lxtopo::cpuDir();
    std::vector<lxtopo::Entry> entries;
    NetProcess::setEuid(0);
    if (!lxtopo::cpus(dir, entries)) dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), errno);
    for (const lxtopo::Entry& e : entries) {
        const std::string cdir = dir + e.name;
        const std::string core = cdir + "/topology/core_id";
        if (!lxtopo::exists(core)) continue;
        std::string line;
        int got = lxtopo::firstLine(core, 15, line);
        if (got < 0) {
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, core.c_str(), errno);
            continue;
        }
        if (got == 0) {
            dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, core.c_str());
            continue;
        }
        if (std::atoi(line.c_str()) < 0) continue;
        dprintfx(D_FULLDEBUG, "The CPU Id is %d\n", e.number);
        const std::string online = cdir + "/online";
        char c = 0;
        const int got_online = lxtopo::firstByte(online, c);
        if (got_online < 0) {
            now.set(e.number);
            continue;
        }
        if (got_online == 0) dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, online.c_str(), errno);
        else if (c == '1') now.set(e.number);
    }
    NetProcess::unsetEuid();
    // The CPU list is formatted only for a log that takes the line.
    if (dprintf_flag_is_set(D_DAEMON))
        dprintfx(D_DAEMON, "AFNT : available cpus %s\n", string(now).data());

    const int n = configuredCpus();
    if (n != 0 && n != -1) {
        BitArray limit;
        // The configured set is used only if it holds exactly n CPUs; otherwise the lowest n CPUs
        // found above are taken. With n = 2 and CPUs 0, 2 and 3 found, bit 0 is set, bit 1 cleared
        // and bit 2 set, which ends the loop and leaves CPU 3 out.
        if (configuredCpuSet().ones() == n) {
            limit = configuredCpuSet();
        } else {
            int taken = 0;
            for (int cpu = 0; cpu < now.size() && taken < n; ++cpu) {
                if (now.test(cpu)) {
                    limit.set(cpu);
                    ++taken;
                } else {
                    limit.resize(std::max(limit.size(), cpu + 1));
                    limit.clear(cpu);
                }
            }
        }
        const int size = std::max(limit.size(), now.size());
        limit.resize(size);
        now.resize(size);
        now &= limit;
    }
    if (now == availCpusBArray() && now.size() == availCpusBArray().size()) return 0;
    // Equal sets get this far only when their sizes differ: the new size is stored, but 0 is
    // returned because no CPU came or went.
    if (now == availCpusBArray()) {
        availCpusBArray(now);
        return 0;
    }
    availCpusBArray(now);
    return 1;
}
