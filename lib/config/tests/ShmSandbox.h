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

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "config/QvConfig.h"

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
        master_file = dir + "/Quarv.cfg";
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

}  // namespace shmtest
