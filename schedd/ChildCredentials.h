#pragma once
// The identity switch of the schedd's children, run between fork and exec:
// only system calls and plain writes, no stdio and no allocation.
#include <sys/types.h>

namespace ChildCredentials {

// Sets the child's groups, group and user. Ids of -1 (a user the system
// does not know) are refused: the child must not stay what the daemon is.
// Nonzero on failure with the error number in *error.
int setpcred(int uid, int gid, int* error);

// Appends text to the failure note at path, only when what is opened there
// is a regular file of root's with one link (never through a symbolic link).
// True when the whole text was written.
bool appendFailureNote(const char* path, const char* text);

// Writes text to the descriptor, all of it or until an error.
void writeAll(int fd, const char* text);

}  // namespace ChildCredentials
