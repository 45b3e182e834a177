#pragma once
// Access checks of files and directories, and the directory part of a path.
#include <cstddef>

// who 0: may the effective user access path in mode (R_OK 4, W_OK 2, X_OK 1;
// 0: exists)? who QV_ACCESS_ALL_USERS (32): may every user? 0 when allowed,
// -1 with errno set (EACCES when not every user may) otherwise.
constexpr int QV_ACCESS_ALL_USERS = 32;
int qv_accessx(const char* path, int mode, int who);

// The directory part of path into buf (size bytes), as dirname(3) answers it
// but without changing path: "/a/b" gives "/a", "b" gives ".", "/" gives "/".
// buf, or null when it is too small.
char* dirname_qv(const char* path, char* buf, size_t size);
