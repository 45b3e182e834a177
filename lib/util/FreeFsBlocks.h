#pragma once
// Free space of the file system that holds a path, in kilobytes (1024-byte
// blocks) that an unprivileged user may still fill (statvfs f_bavail); 0
// when the file system cannot be asked.
#include <cstdint>

int64_t free_fs_blocks(const char* path);
