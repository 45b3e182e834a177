#pragma once
// A benchmark's size from the environment: a positive number, else the default.
#include <cstdlib>

inline int envCount(const char* name, int otherwise) {
    const char* s = std::getenv(name);
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : otherwise;
}
