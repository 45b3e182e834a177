#pragma once
// Files for the file record tests: a temporary file already unlinked, so
// nothing is left behind, and what a descriptor's file holds.
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace fworktest {

// A temporary file holding bytes; its descriptor at offset 0, or -1 when the
// bytes could not be written.
inline int tempFile(const std::string& bytes) {
    char name[] = "/tmp/netfile-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The whole file behind fd, read from its start.
inline std::string contents(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace fworktest
