/*
 * Keeps one small host-name file per central role. Writing and removing both derive the name
 * through path, so they meet on the same file, and write replaces it only after each earlier step
 * succeeded.
 */
#include "master/RoleRecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// Indexed by Role, so the order must match the enum's values.
const char* const file_names[] = {"central_manager.rec", "resource_manager.rec", "region_manager.rec"};
std::atomic<unsigned> sequence{0};

}  // namespace

string RoleRecordFile::path(const string& dir, Role role) {
    string p = dir;
    p += "/";
    p += file_names[role];
    return p;
}

bool RoleRecordFile::write(const string& dir, Role role, const string& host) {
    if (dir.empty()) return false;
    const string target = path(dir, role);
    std::string tmp(target.data());
    tmp += ".tmp.";
    tmp += std::to_string(getpid());
    tmp += ".";
    // The process id separates processes and the counter separates calls within one, so concurrent
    // writers do not share a temporary file.
    tmp += std::to_string(sequence.fetch_add(1));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot create %s, errno = %d\n", tmp.c_str(), errno);
        return false;
    }
    // The mode is the record's whatever the umask.
    bool ok = fchmod(fd, 0644) == 0;
    std::string line(host.data());
    line += "\n";
    // A short write continues from done, and an interrupted one is retried.
    for (size_t done = 0; ok && done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // Closing can report a delayed write error, so it is checked before the rename.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), target.data()) != 0) ok = false;
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot write %s, errno = %d\n", target.data(), errno);
        unlink(tmp.c_str());
    }
    return ok;
}

bool RoleRecordFile::remove(const string& dir, Role role) {
    if (dir.empty()) return true;
    const string target = path(dir, role);
    // A record that was already absent counts as removed.
    return unlink(target.data()) == 0 || errno == ENOENT;
}
