#pragma once
// A step id that names a status file: "job_status.<id>" in the execute or
// terminated directory. An empty id, or one with "/", ".." or a NUL byte,
// would name another file and is taken for an unknown step.
#include <cstring>

#include "util/String.h"

inline bool stepIdNamesFile(const string& id) {
    const char* d = id.data();
    const size_t n = static_cast<size_t>(id.length());
    return n > 0 && std::strlen(d) == n && std::strchr(d, '/') == nullptr && std::strstr(d, "..") == nullptr;
}
