/*
 * Turns the available block count of statvfs into kilobytes, rounding down: 3 blocks of 512 bytes
 * give 1.
 */
#include "util/FreeFsBlocks.h"

#include <sys/statvfs.h>

int64_t free_fs_blocks(const char* path) {
    if (path == nullptr || *path == '\0') return 0;
    struct statvfs st {};
    if (::statvfs(path, &st) != 0) return 0;
    const unsigned long long unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return static_cast<int64_t>((static_cast<unsigned long long>(st.f_bavail) * unit) / 1024ULL);
}
