#pragma once
// System V IPC of a test's own. The process moves into an IPC namespace of
// its own when it may (then nothing it makes outlives it, whatever happens);
// its keys come from its pid, so tests sharing a namespace never meet; and
// every key it hands out or is told about loses its segment and semaphore
// at the end, after a failure as well.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "config/QvConfig.h"
#include "sdo/QvType.h"
#include "sdo/stream/Datum.h"
#include "util/SimpleVector.h"

namespace shmtest {

inline void removeKey(int key) {
    for (int tries = 0; tries < 4; ++tries) {
        const int id = shmget(key, 0, 0);
        if (id < 0 || shmctl(id, IPC_RMID, nullptr) != 0) break;
    }
    const int sem = semget(key, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

class ShmSandbox {
public:
    ShmSandbox() {
        static const bool own = unshare(CLONE_NEWIPC) == 0;
        own_namespace = own;
        char pattern[] = "/tmp/qv-shm-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made != nullptr ? made : "/tmp";
        master_file = dir;
        master_file += "/Quarv.cfg";
    }
    ~ShmSandbox() {
        for (int key : keys) removeKey(key);
        for (int n = 0; n <= QvConfig::MaxShmGeneration; ++n)
            removeKey(QvConfig::generateShmKey(n, master_file.c_str()));
        std::error_code ec;
        if (dir != "/tmp") std::filesystem::remove_all(dir, ec);
    }
    ShmSandbox(const ShmSandbox&) = delete;
    ShmSandbox& operator=(const ShmSandbox&) = delete;

    // The i-th key of this process (i below 64); removed at the end.
    int key(int i) {
        const int k = static_cast<int>(0x51000000u | ((static_cast<unsigned>(getpid()) & 0x3FFFFu) << 6) |
                                       (static_cast<unsigned>(i) & 0x3Fu));
        keys.insert(k);
        return k;
    }
    // The key of generation n of this sandbox's master configuration file.
    int generation(int n) { return QvConfig::generateShmKey(n, master_file.c_str()); }
    // A segment of another application: no header of ours.
    int foreign(int key, size_t bytes = 4096) {
        keys.insert(key);
        const int id = shmget(key, bytes, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            void* at = shmat(id, nullptr, 0);
            if (at != reinterpret_cast<void*>(-1)) {
                static_cast<char*>(at)[0] = 'X';
                shmdt(at);
            }
        }
        return id;
    }

    bool own_namespace = false;
    std::string dir;
    std::string master_file;
    std::set<int> keys;
};

// The six buffer types of a segment, in the configurator's order.
constexpr QV_Type kTypes[6] = {QV_ClassType, QV_UserType, QV_GroupType, QV_MClusterType, QV_MachineGroupType,
                               QV_ClusterType};

// The bytes of buffer i of a write named tag, at least `bytes` long: they
// name both, so a copy that mixes two writes shows it.
inline std::string bufferBytes(const std::string& tag, int i, size_t bytes) {
    std::string b = tag;
    b += ":";
    b += std::to_string(i);
    b += ":";
    b.resize(std::max(bytes, b.size()), static_cast<char>('a' + i));
    return b;
}

inline std::string text(const datum& d) { return d.dptr == nullptr ? std::string() : std::string(d.dptr, d.dsize); }

// Six malloc'ed buffers of one write, freed at the end.
struct Buffers {
    SimpleVector<datum> list{6, 5};
    Buffers(const std::string& tag, size_t bytes) {
        for (int i = 0; i < 6; ++i) {
            const std::string b = bufferBytes(tag, i, bytes);
            datum d;
            d.dsize = static_cast<int>(b.size());
            d.dptr = static_cast<char*>(std::malloc(b.size()));
            std::memcpy(d.dptr, b.data(), b.size());
            list[i] = d;
        }
    }
    ~Buffers() {
        for (int i = 0; i < list.size(); ++i) std::free(list[i].dptr);
    }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
};

}  // namespace shmtest
