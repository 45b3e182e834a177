/*
 * Publishes a process id as one decimal line and later deletes the file only if it still holds
 * that id. write records the path in written, under written_lock, once the rename has succeeded;
 * remove takes its copy from there.
 */
#include "master/MasterPidFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {
std::mutex written_lock;
std::string written;
}  // namespace

int MasterPidFile::write(const string& comm_directory, pid_t pid) {
    if (comm_directory.empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string path = std::string(comm_directory.data()) + "/" + Name;
    const std::string tmp = path + "." + std::to_string(pid) + ".new";
    // A leftover temporary with the same pid would make the O_EXCL open fail.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const std::string line = std::to_string(pid) + "\n";
    // The umask may have narrowed the mode passed to open, so it is set again.
    const bool ok = fchmod(fd, 0644) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int e = errno;
    if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = ok ? errno : e;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    std::lock_guard<std::mutex> g(written_lock);
    written = path;
    return 0;
}

// Another master may have replaced the file since, so its content is compared before unlinking.
void MasterPidFile::remove(pid_t pid) {
    std::string path;
    {
        std::lock_guard<std::mutex> g(written_lock);
        path = written;
    }
    if (path.empty()) return;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n > 0 && std::strtol(buf, nullptr, 10) == static_cast<long>(pid)) unlink(path.c_str());
}
