#pragma once
// The master's pid file, "Quarv_master.pid" in its communication directory:
// how the configurator finds the master to signal without a process
// listing. Written at start-up, removed at shutdown.
#include <sys/types.h>

#include "util/String.h"

namespace MasterPidFile {
constexpr const char* Name = "Quarv_master.pid";
// Writes pid (a decimal line) through a temporary beside the file (created
// O_EXCL|O_NOFOLLOW, mode 0644) renamed over it: 0, or -1 with errno.
// The file written is remembered for remove.
int write(const string& comm_directory, pid_t pid);
// Removes the file write made, when it still names pid (nothing when none
// was made: a master that stops before its start-up ended has none).
void remove(pid_t pid);
}  // namespace MasterPidFile
