// The configuration segment's keys: their generation from the master
// configuration file's path, their record in that file, and the search for
// a segment the configurator may write.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/QvConfig.h"
#include "config/QvShmConfig.h"
#include "config/parser/MasterConfigData.h"
#include "util/DebugFlags.h"
#include "util/FileReplace.h"
#include "util/QvError.h"

int QvConfig::generateShmKey(int n, const char* path) {
    const string fallback = path == nullptr ? MasterConfigData::path() : string();
    const char* p = path != nullptr ? path : fallback.c_str();
    // FNV-1a over the path.
    uint32_t h = 2166136261u;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(p); *c != 0; ++c) {
        h ^= *c;
        h *= 16777619u;
    }
    h &= 0xFFFFFF00u;
    // High bits all clear or all set could give 0 or 0xFFFFFFFF with some
    // generation byte.
    if (h == 0) h = 0x100u;
    if (h == 0xFFFFFF00u) h = 0xFFFFFE00u;
    return static_cast<int>(h | (static_cast<uint32_t>(n) & 0xFFu));
}

int QvConfig::chooseShmKey(const MasterConfigData& master) {
    if (master._flags & MasterConfigData::SHM_KEY_IS_CONFIGURED) {
        if (master.configured_shmkey != 0) return master.configured_shmkey;
        const char* env = getuid() == 0 ? std::getenv("QUARV_SHM_KEY") : nullptr;
        if (env != nullptr) {
            char* end = nullptr;
            errno = 0;
            const long v = std::strtol(env, &end, 10);
            while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
            if (end != env && end != nullptr && *end == 0 && errno == 0 && v != 0 && v >= INT_MIN && v <= INT_MAX)
                return static_cast<int>(v);
        }
    }
    const char* file = master.shmkey_pathname.length() > 0 ? master.shmkey_pathname.c_str() : nullptr;
    return generateShmKey(1, file);
}

int QvConfig::saveShmKey(int key, const char* file) {
    // Anything but a plain file at the path (a link above all) is left as
    // it is and nothing is written: a link is neither followed nor replaced
    // by a file holding only the key.
    std::string text;
    if (FileReplace::read(file, text) < 0) return -1;

    const size_t at = text.find("QuarvConfigShmKey");
    if (at != std::string::npos) {
        const size_t nl = text.find('\n', at);
        text.erase(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    }
    char line[64];
    std::snprintf(line, sizeof line, "QuarvConfigShmKey = %d\n", key);
    text += line;
    return FileReplace::write(file, text, 0644);
}

QvShmConfig* QvConfig::findShmForWrite(int& key, bool& key_changed, const char* op, const char* path) {
    key_changed = false;
    for (int counter = 2;; ++counter) {
        std::unique_ptr<QvShmConfig> shm(new QvShmConfig(key, QvShmConfig::SHM_WRITE, 0, 0));
        const char* failed = nullptr;
        if (shm->lock() != 0)
            failed = "lock";
        else if (shm->attachShm() != 0)
            failed = "attach";
        if (failed == nullptr && shm->verifyShm()) return shm.release();
        if (failed != nullptr) {
            const int e = errno;
            QvError(QvError::SEVERROR, "%s: Unable to %s the configuration shared memory 0x%08x: %s\n", op, failed,
                    static_cast<unsigned>(key), std::strerror(e))
                .explain(D_ALWAYS);
        }
        shm->detachShm();
        shm->discardOwnSemaphore();
        // The handle's destructor unlocks. Foreign segments are
        // bounded like the errors: only one byte of generations exists.
        shm.reset();
        if (counter >= MaxShmGeneration) {
            std::fputs("Reach the max retry count of generate shm key!\n", stderr);
            throw QvError(QvError::SEVERROR, "%s: Reach the max retry count of generate shm key!", op);
        }
        key = generateShmKey(counter, path);
        key_changed = true;
    }
}
