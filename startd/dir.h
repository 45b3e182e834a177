#pragma once
// Recursive removal of a step's directory. Nothing is ever followed through
// a symbolic link: the walk opens every directory relative to its parent
// with O_NOFOLLOW, and a link inside is unlinked itself. Entries that vanish
// during the walk are skipped. The walk allocates nothing and takes no lock
// (with a log of the caller's that does neither), so a child forked from the
// threaded daemon can run it.
#include <functional>

// Where the removal's lines go; by default the log (dprintfx, category 0x1).
typedef std::function<void(const char* line)> RemoveDirLog;

// 0 when dir and everything in it are gone, -1 otherwise (each failure is
// logged and the walk goes on with the next entry).
int removeDir(const char* dir, const RemoveDirLog& log = nullptr);
