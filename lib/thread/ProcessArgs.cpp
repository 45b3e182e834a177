/*
 * Builds a spawn record that owns deep copies of its strings and vectors, so the caller may free
 * its own once the constructor returns.
 */
#include "thread/ProcessArgs.h"

#include <cstdlib>
#include <cstring>

namespace {

char** copy_vector(char* const* v) {
    if (!v) return nullptr;
    int n = 0;
    while (v[n]) ++n;
    // The zeroed extra entry is the terminating null that execv and free_vector rely on. An empty
    // vector gives one null entry, while a null vector stays null.
    char** out = static_cast<char**>(calloc(n + 1, sizeof(char*)));
    for (int i = 0; i < n; ++i) out[i] = strdup(v[i]);
    return out;
}

void free_vector(char** v) {
    if (!v) return;
    for (char** p = v; *p; ++p) free(*p);
    free(v);
}

}  // namespace

ProcessArgs::ProcessArgs(SpawnTypeBit_t type, int rc, SynchronizationEvent* sync, int count, FileDesc** fds,
                         const char* path, char* const* argv, char* const* envp)
    : _spawn_type(type),
      _spawn_rc(rc),
      _sync_event(sync),
      _descriptor_count(count),
      _descriptor_array(fds),
      _command(path ? strdup(path) : nullptr),
      _arg_array(copy_vector(argv)),
      _env_array(copy_vector(envp)) {}

ProcessArgs::~ProcessArgs() {
    free(_command);
    free_vector(_arg_array);
    free_vector(_env_array);
}
