/*
 * Parses three averages from the kernel's file and returns the first; a text with two numbers,
 * 0.52 0.40, gives -1.0.
 */
#include "startd/LoadAvg.h"

#include <cstdio>

#include "util/SysRoot.h"

float get_linux_load_avg() {
    string path = SysRoot::path("/proc/loadavg");
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) return -1.0f;
    float one = 0, five = 0, fifteen = 0;
    int n = std::fscanf(f, "%f %f %f", &one, &five, &fifteen);
    std::fclose(f);
    return n < 3 ? -1.0f : one;
}

float calc_load_avg() { return get_linux_load_avg(); }
