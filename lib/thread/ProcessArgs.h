#pragma once
// The spawn record of a child process. The command, argument and environment
// vectors are copied; the descriptor array is the caller's.
//
// Descriptors handed to the child: with a count above 0, descriptor i of the
// child is the one of entry i (closed for a null entry) and every other
// descriptor is closed; with 0 or -1 the child keeps the parent's descriptors.
class FileDesc;
class SynchronizationEvent;

enum SpawnTypeBit_t { SPAWNV = 1, SPAWNVE = 2, SPAWNVP = 4, SPAWNPENV = 8 };

class ProcessArgs {
public:
    ProcessArgs(SpawnTypeBit_t type, int rc, SynchronizationEvent* sync, int count, FileDesc** fds, const char* path,
                char* const* argv, char* const* envp);
    ProcessArgs(const ProcessArgs&) = delete;
    ProcessArgs& operator=(const ProcessArgs&) = delete;
    ~ProcessArgs();

    SpawnTypeBit_t _spawn_type;
    int _spawn_rc;
    SynchronizationEvent* _sync_event;  // posted when the child has ended
    int _descriptor_count;
    FileDesc** _descriptor_array;
    char* _command;
    char** _arg_array;  // null-terminated
    char** _env_array;  // null-terminated, or null for none
};
