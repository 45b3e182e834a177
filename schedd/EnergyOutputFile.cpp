#include "schedd/EnergyOutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fwork/RunAsUser.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

EnergyOutputFile::EnergyOutputFile(const string& path, const string& stepId, int uid, int gid)
    : file_name(path), step_id(stepId), fgid(gid), fuid(uid) {
    dprintfx(D_FULLDEBUG, "%s(%s, %s, %p, %d, %d)\n", "EnergyOutputFile::EnergyOutputFile", file_name.c_str(),
             step_id.c_str(), static_cast<void*>(engfp), fuid, fgid);
}

EnergyOutputFile::~EnergyOutputFile() { close(); }

int EnergyOutputFile::open(const char* mode) {
    close();
    const bool append = mode != nullptr && mode[0] == 'a';
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // The child only opens: no allocation between fork and exit.
    const char* path = file_name.c_str();
    int result = -1, fd = -1;
    int rc = RunAsUser::call(
        static_cast<uid_t>(fuid), static_cast<gid_t>(fgid),
        [path, flags](int& out) {
            out = ::open(path, flags, 0666);
            return out >= 0 ? 0 : errno;
        },
        result, fd);
    const int err = rc != 0 ? errno : result;
    if (rc == 0 && fd >= 0) {
        engfp = fdopen(fd, append ? "a" : "w");
        if (engfp == nullptr) ::close(fd);
    }
    dprintfx(D_FULLDEBUG, "%s: rc %d, %d\n", "int EnergyOutputFile::open(char*)", engfp != nullptr ? 0 : -1, err);
    return engfp != nullptr ? 0 : -1;
}

int EnergyOutputFile::printToFile(const char* text) {
    if (engfp == nullptr) return -1;
    const int rc = std::fputs(text, engfp);
    // A write that only fails at the flush is a failure too.
    if (rc >= 0 && std::fflush(engfp) != 0) return -1;
    return rc;
}

void EnergyOutputFile::close() {
    if (engfp == nullptr) return;
    std::fclose(engfp);
    engfp = nullptr;
}
