#pragma once
// Finding and signalling the node's master without a shell: the master
// keeps its pid in "Quarv_master.pid" in its communication directory (the
// COMM keyword), and the process named there is signalled only when it runs
// as root and its executable is the configured master program (MASTER).
#include <sys/types.h>

#include <string>

namespace MasterSignal {

constexpr const char* PidFileName = "Quarv_master.pid";

struct Node {
    std::string comm_directory;  // empty: the configuration names none
    std::string master_program;  // the MASTER keyword
};

// COMM and MASTER of the node's configuration (NodeConfiguration; empty
// when it cannot be read).
Node nodeFromConfiguration(const char* program);

// The pid the pid file of the communication directory names: 0 when there
// is no file, -1 (with why set) when there is one that must not be
// trusted (not a plain file owned by root and writable by root alone, or
// not a pid).
pid_t readPidFile(const std::string& comm_directory, std::string& why);

// Whether pid runs as root and executes master_program; why says what
// failed.
bool isTheMaster(pid_t pid, const std::string& master_program, std::string& why);

// The update mode: the signal for option (1 stop SIGTERM, 2 recycle SIGINT,
// 3 reconfig SIGHUP, others none) to the master; with no master the node's
// segments are removed instead. 0, or -1 when the signal failed.
int updateShm(const Node& node, int option);

}  // namespace MasterSignal
